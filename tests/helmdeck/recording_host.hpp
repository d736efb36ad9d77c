/*
 * Wraps a headless host so that tests can watch and sabotage window operations. Each window the
 * host creates is wrapped in a RecordingWindow, kept by its label. The wrapper logs every
 * operation's name in call order, then either returns a text set by `fail` as the error or hands
 * the call to the headless window. Zoom is stored in the wrapper and never reaches the inner
 * window. The host runs posted tasks and `run` at once on the caller's thread, and a mutex on each
 * object guards the logs and maps.
 */
#pragma once
// A window host for the Helmdeck's window code: the headless model underneath (geometry,
// monitors and scales, visibility, the web view's placement), with every operation on a window
// recorded by name and any of them made to fail with a set text.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/headless_host.hpp"

namespace velmora::helmdeck::testing {

class RecordingWindow final : public host::Window {
 public:
  explicit RecordingWindow(host::WindowPtr inner) : inner_(std::move(inner)) {}

  // Makes the operation `name` fail with `text` from now on ("" makes it succeed again).
  void fail(const std::string& name, std::string text) {
    // The same lock guards the lookup in `note`, so a failure set from another thread applies from
    // the next call on.
    std::lock_guard lock(mutex_);
    if (text.empty()) {
      failures_.erase(name);
    } else {
      failures_[name] = std::move(text);
    }
  }
  // The operations called so far, in order; `forget` empties the list.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect the list while other calls keep appending.
    return calls_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  double zoom() {
    std::lock_guard lock(mutex_);
    return zoom_;
  }
  host::Window& inner() { return *inner_; }

  const std::string& label() const override { return inner_->label(); }
  std::string url() const override { return inner_->url(); }

// The operation's name is logged even when it fails. A failing call returns before it reaches the
// inner window, so the model's state stays unchanged. Both overloads of set_size and set_position
// log and fail under one name.
#define VELMORA_FORWARD(R, name, params, args)          \
  [[nodiscard]] host::Result<R> name params override {  \
    if (auto text = note(#name)) {                       \
      return std::unexpected(*text);                     \
    }                                                    \
    return inner_->name args;                            \
  }
  VELMORA_FORWARD(void, show, (), ())
  VELMORA_FORWARD(void, hide, (), ())
  VELMORA_FORWARD(bool, is_visible, (), ())
  VELMORA_FORWARD(void, set_focus, (), ())
  VELMORA_FORWARD(bool, is_focused, (), ())
  VELMORA_FORWARD(void, minimize, (), ())
  VELMORA_FORWARD(void, unminimize, (), ())
  VELMORA_FORWARD(bool, is_minimized, (), ())
  VELMORA_FORWARD(void, maximize, (), ())
  VELMORA_FORWARD(void, unmaximize, (), ())
  VELMORA_FORWARD(bool, is_maximized, (), ())
  VELMORA_FORWARD(void, set_fullscreen, (bool on), (on))
  VELMORA_FORWARD(bool, is_fullscreen, (), ())
  VELMORA_FORWARD(void, set_always_on_top, (bool on), (on))
  VELMORA_FORWARD(bool, is_always_on_top, (), ())
  VELMORA_FORWARD(void, start_dragging, (), ())
  VELMORA_FORWARD(void, close, (), ())
  VELMORA_FORWARD(void, destroy, (), ())
  VELMORA_FORWARD(host::PhysicalSize, inner_size, (), ())
  VELMORA_FORWARD(host::PhysicalSize, outer_size, (), ())
  VELMORA_FORWARD(void, set_size, (host::LogicalSize s), (s))
  VELMORA_FORWARD(void, set_size, (host::PhysicalSize s), (s))
  VELMORA_FORWARD(host::PhysicalPosition, outer_position, (), ())
  VELMORA_FORWARD(void, set_position, (host::LogicalPosition p), (p))
  VELMORA_FORWARD(void, set_position, (host::PhysicalPosition p), (p))
  VELMORA_FORWARD(double, scale_factor, (), ())
  VELMORA_FORWARD(std::optional<host::Monitor>, current_monitor, (), ())
  VELMORA_FORWARD(void, set_bounds, (host::PhysicalPosition p, host::PhysicalSize s), (p, s))
  VELMORA_FORWARD(void, set_webview_layout, (WebViewLayout layout), (std::move(layout)))
  VELMORA_FORWARD(void, relayout_webview, (), ())
  VELMORA_FORWARD(host::PhysicalRect, webview_bounds, (), ())
#undef VELMORA_FORWARD

  [[nodiscard]] host::Result<> set_zoom(double zoom) override {
    // `note` is called before the lock is taken because it locks `mutex_` itself, and std::mutex
    // is not recursive. A failure leaves the stored zoom as it was.
    if (auto text = note("set_zoom")) return std::unexpected(*text);
    std::lock_guard lock(mutex_);
    zoom_ = zoom;
    return {};
  }

 private:
  // Logs the call first, so failed calls still appear in `calls()`.
  std::optional<std::string> note(const char* name) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  host::WindowPtr inner_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  double zoom_ = 0;  // never set
};

// The headless host with its windows wrapped; the host's loop is not run, so every operation
// happens at once on the calling thread (the model's set-up phase).
class RecordingHost final : public host::WindowHost {
 public:
  // Without an argument, the host uses the headless model's default monitors.
  explicit RecordingHost(std::vector<host::Monitor> monitors = host::default_headless_monitors())
      : inner_(std::move(monitors)) {}

  std::shared_ptr<RecordingWindow> window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = wrapped_.find(std::string(label));
    return it == wrapped_.end() ? nullptr : it->second;
  }
  host::HeadlessHost& inner() { return inner_; }
  // Makes create_window fail with `text` ("" lets it succeed).
  void fail_create(std::string text) { create_failure_ = std::move(text); }

  [[nodiscard]] host::Result<host::WindowPtr> create_window(
      const host::WindowConfig& config) override {
    // Checked before the headless host is asked, so a refused creation leaves neither an inner
    // window nor an entry in `created()`.
    if (!create_failure_.empty()) return std::unexpected(create_failure_);
    auto created = inner_.create_window(config);
    // An error from the headless host is passed on as it is, and nothing is wrapped or logged.
    if (!created) return created;
    auto wrapped = std::make_shared<RecordingWindow>(*created);
    std::lock_guard lock(mutex_);
    // A second window with the same label replaces the earlier wrapper here.
    wrapped_[config.label] = wrapped;
    created_.push_back(config);
    return host::WindowPtr(wrapped);
  }
  host::WindowPtr get_window(std::string_view label) override {
    // The headless host decides whether a window still exists. After destroy, the wrapper stays
    // reachable through `window(label)`, but get_window returns null.
    if (!inner_.get_window(label)) return nullptr;  // destroyed
    return window(label);
  }
  std::vector<std::string> labels() override { return inner_.labels(); }
  std::vector<host::Monitor> available_monitors() override { return inner_.available_monitors(); }
  std::optional<host::Monitor> primary_monitor() override { return inner_.primary_monitor(); }
  void set_event_listener(host::WindowEventListener listener) override {
    inner_.set_event_listener(std::move(listener));
  }
  bool post(std::function<void()> task) override {
    // The task runs at once, before post returns, and is always reported as accepted.
    task();
    return true;
  }
  bool is_main_thread() const override { return true; }
  int run(std::function<void(host::WindowHost&)> on_ready) override {
    // No event loop runs here: on_ready is called once, synchronously, and run returns 0 straight
    // away.
    if (on_ready) on_ready(*this);
    return 0;
  }
  void exit(int) override {}

  std::vector<host::WindowConfig> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }

 private:
  host::HeadlessHost inner_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingWindow>> wrapped_;
  std::vector<host::WindowConfig> created_;
  std::string create_failure_;
};

}  // namespace velmora::helmdeck::testing
