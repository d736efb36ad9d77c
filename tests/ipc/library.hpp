#pragma once
// The real libvelmora_ipc.so, loaded the way a host loads it: by name, through its exported
// symbols only. Each Library is a private copy of the file, so it starts with no connection and
// empty queues and tables whatever other tests did before in this process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velmora_ipc.h"

// Every export, by name.
// clang-format off
#define VELMORA_IPC_EXPORTS(X) \
  X(IpcConnect) \
  X(IpcDisconnect) \
  X(IpcGetCalendarCount) \
  X(IpcGetCalendarItem) \
  X(IpcGetCalendarRevision) \
  X(IpcGetDealItem) \
  X(IpcGetDealsCount) \
  X(IpcGetDealsRevision) \
  X(IpcGetDealsSessionId) \
  X(IpcGetDisplayListAssemblyActive) \
  X(IpcGetDisplayListCount) \
  X(IpcGetDisplayListItem) \
  X(IpcGetDisplayListRevision) \
  X(IpcGetLastConnectError) \
  X(IpcGetPositionItem) \
  X(IpcGetPositionsAssemblyActive) \
  X(IpcGetPositionsCount) \
  X(IpcGetPositionsRevision) \
  X(IpcGetProtocolVersion) \
  X(IpcGetStagingState) \
  X(IpcIsConnected) \
  X(IpcPollCommand) \
  X(IpcPollDirectivePurge) \
  X(IpcPollExportRequest) \
  X(IpcPollLaunchRequest) \
  X(IpcPollSymbolSpec) \
  X(IpcSendExportAck) \
  X(IpcSendLaunchAck) \
  X(IpcSendState) \
  X(IpcSendTelemetry) \
  X(IpcSendTerminalInput)
// clang-format on

namespace velmora::ipc::testing {

// Waits (generously) for a condition another thread makes true.
inline bool eventually_true(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Exports {
#define VELMORA_IPC_MEMBER(name) decltype(&::name) name = nullptr;
  VELMORA_IPC_EXPORTS(VELMORA_IPC_MEMBER)
#undef VELMORA_IPC_MEMBER
};

class Library {
 public:
  Library() {
    const std::filesystem::path original = VELMORA_IPC_LIBRARY;
    std::string dir = (std::filesystem::temp_directory_path() / "velmora-ipc-lib-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no scratch folder");
    const std::filesystem::path copy = std::filesystem::path(dir) / original.filename();
    std::filesystem::copy_file(original, copy);
    handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The mapping stays when the file goes; the library is never unloaded (it says nodelete).
    std::filesystem::remove_all(dir);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
#define VELMORA_IPC_LOOKUP(name)                                                \
  exports_.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name)); \
  if (exports_.name == nullptr) throw std::runtime_error("no export " #name);
    VELMORA_IPC_EXPORTS(VELMORA_IPC_LOOKUP)
#undef VELMORA_IPC_LOOKUP
  }
  ~Library() {
    // Its reader thread must not outlive the test's servers.
    exports_.IpcDisconnect();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Exports* operator->() const {
    return &exports_;
  }

 private:
  void* handle_ = nullptr;
  Exports exports_;
};

}  // namespace velmora::ipc::testing
