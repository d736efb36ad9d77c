# Runs the web build into OUT_DIR, installing the npm packages first when they are missing or
# older than the lock file. Several build folders may run this at once: the lock keeps their
# installs from overlapping.
#   cmake -DNPM=... -DNODE=... -DWEB_DIR=... -DOUT_DIR=... -P build_web.cmake
file(LOCK "${WEB_DIR}/.build-lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "web build: cannot take ${WEB_DIR}/.build-lock: ${lock_result}")
endif()

set(marker "${WEB_DIR}/node_modules/.package-lock.json")
set(install FALSE)
if(NOT EXISTS "${marker}")
  set(install TRUE)
elseif("${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  set(install TRUE)
endif()
if(install)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web build: npm ci failed (${rc})")
  endif()
endif()

execute_process(COMMAND "${NPM}" exec --no -- tsc --noEmit
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build: type check failed (${rc})")
endif()
execute_process(COMMAND "${NPM}" exec --no -- vite build --logLevel warn
                        --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build: vite build failed (${rc})")
endif()

# Nothing but release pages goes into the program: no source maps, no test doubles.
execute_process(COMMAND "${NODE}" scripts/check-dist.mjs "${OUT_DIR}"
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build: the built pages failed the release check (${rc})")
endif()
