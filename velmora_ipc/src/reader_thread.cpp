// The reader thread of a connection, as the platform starts it.
//
// On Windows the thread holds a reference to this library's module while it runs and drops it
// as its very last act (FreeLibraryAndExitThread): a reader left running by IpcDisconnect, or by
// an Expert Advisor that never disconnected, keeps the code it runs loaded even when the
// terminal unloads the library.
#include <memory>
#include <system_error>
#include <utility>

#include "client.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <atomic>
#include <thread>
#endif

namespace velmora::ipc {

namespace {

#if defined(_WIN32)

struct ThreadStart {
  std::function<void()> body;
  HMODULE module = nullptr;
};

DWORD WINAPI thread_main(LPVOID argument) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    module = start->module;
    start->body();
  }  // everything the body held is released before the module may go
  if (module != nullptr) FreeLibraryAndExitThread(module, 0);
  return 0;
}

class WindowsReaderThread final : public ReaderThread {
 public:
  explicit WindowsReaderThread(HANDLE handle) : handle_(handle) {}
  ~WindowsReaderThread() override { CloseHandle(handle_); }

  bool wait_finished(std::chrono::milliseconds limit) override {
    return WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
};

// The module this code lives in, with one more reference; none when it is the program itself.
HMODULE pin_own_module() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&thread_main), &module)) {
    return nullptr;
  }
  if (module == GetModuleHandleW(nullptr)) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

#else

class StdReaderThread final : public ReaderThread {
 public:
  StdReaderThread(std::thread thread, std::shared_ptr<std::atomic<bool> > done)
      : thread_(std::move(thread)), done_(std::move(done)) {}
  ~StdReaderThread() override {
    if (thread_.joinable()) thread_.detach();
  }

  bool wait_finished(std::chrono::milliseconds limit) override {
    // Looked at every millisecond, as long as the limit allows.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_->load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool> > done_;
};

#endif

}  // namespace

std::unique_ptr<ReaderThread> start_platform_thread(std::function<void()> body) {
#if defined(_WIN32)
  auto start = std::make_unique<ThreadStart>();
  start->body = std::move(body);
  start->module = pin_own_module();
  HANDLE handle = CreateThread(nullptr, 0, thread_main, start.get(), 0, nullptr);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    if (start->module != nullptr) FreeLibrary(start->module);
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot start the reader thread");
  }
  start.release();  // the thread owns it now
  return std::make_unique<WindowsReaderThread>(handle);
#else
  auto done = std::make_shared<std::atomic<bool> >(false);
  std::thread thread([body = std::move(body), done]() mutable {
    body();
    body = nullptr;  // what the body held goes before the thread counts as finished
    done->store(true);
  });
  return std::make_unique<StdReaderThread>(std::move(thread), std::move(done));
#endif
}

}  // namespace velmora::ipc
