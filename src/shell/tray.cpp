/*
 * Holds the process-wide tray back end, headless until replaced, and the two flags behind the icon
 * rules. The present flag is claimed with an atomic exchange, so concurrent adds reach the back
 * end once. It is cleared again when the back end fails to add the icon.
 */
#include "shell/tray.hpp"

#include <iostream>
#include <mutex>

namespace velmora::shell {
namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<TrayBackend>& backend_slot() {
  static std::shared_ptr<TrayBackend> backend = std::make_shared<HeadlessTray>();
  return backend;
}

}  // namespace

std::atomic<bool>& tray_icon_present() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& minimize_to_tray_enabled() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_tray_backend(std::shared_ptr<TrayBackend> backend) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = std::move(backend);
}

TrayBackend& tray_backend() {
  std::lock_guard lock(backend_mutex());
  return *backend_slot();
}

void add_tray_icon() {
  if (tray_icon_present().exchange(true)) return;  // never a second icon
  if (!tray_backend().add_icon()) {
    std::cerr << "[tray] adding the notification-area icon failed\n";
    tray_icon_present().store(false);  // a later call tries again
  }
}

void remove_tray_icon() {
  // Only a call that finds the flag set reaches the back end, so repeated removals remove once.
  if (!tray_icon_present().exchange(false)) return;
  tray_backend().remove_icon();
}

}  // namespace velmora::shell
