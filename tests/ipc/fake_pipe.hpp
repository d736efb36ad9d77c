#pragma once
// A pipe and an opener under the test's control, for the connection rules that a real socket
// cannot be made to show on demand (a write cut short, a reader thread that cannot start, a
// connection record held by another thread).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "client.hpp"
#include "pipe.hpp"

namespace velmora::ipc::testing {

class FakePipe : public Pipe {
 public:
  using Bytes = std::vector<std::uint8_t>;

  void feed(const Bytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  // The program closes its end: reads fail once the bytes fed are used up.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  bool read_exact(std::span<std::uint8_t> dest, const std::function<bool()>& still_ours,
                  const Timings&) override {
    std::unique_lock lock(mutex_);
    while (incoming_.size() < dest.size()) {
      if (ended_ || cancelled_ || !still_ours()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (!still_ours()) return false;
    std::copy_n(incoming_.begin(), dest.size(), dest.begin());
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<long>(dest.size()));
    return true;
  }

  WriteOutcome write_frame(std::span<const std::uint8_t> frame,
                           std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    written_.emplace_back(frame.begin(), frame.end());
    return write_outcome_;
  }
  void flush(std::chrono::milliseconds) override {}
  ProbeOutcome probe() override {
    std::lock_guard lock(mutex_);
    return probe_outcome_;
  }
  void cancel_all() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  void set_write_outcome(WriteOutcome outcome) {
    std::lock_guard lock(mutex_);
    write_outcome_ = outcome;
  }
  void set_probe_outcome(ProbeOutcome outcome) {
    std::lock_guard lock(mutex_);
    probe_outcome_ = outcome;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<Bytes> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> incoming_;
  bool ended_ = false;
  bool cancelled_ = false;
  WriteOutcome write_outcome_ = WriteOutcome::Written;
  ProbeOutcome probe_outcome_ = ProbeOutcome::Alive;
  std::vector<Bytes> written_;
};

// Answers opens from a script of results; every name asked for is recorded.
class FakeOpener {
 public:
  void then(OpenResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  PipeOpener opener() {
    return {[this](const std::string& name) { return next(name); },
            [this](const std::string& name, std::chrono::milliseconds) {
              {
                std::lock_guard lock(mutex_);
                ++waits_;
              }
              return next(name);
            }};
  }

 private:
  OpenResult next(const std::string& name) {
    std::lock_guard lock(mutex_);
    opened_.push_back(name);
    if (results_.empty()) return std::int32_t{2};
    OpenResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  mutable std::mutex mutex_;
  std::deque<OpenResult> results_;
  std::vector<std::string> opened_;
  int waits_ = 0;
};

}  // namespace velmora::ipc::testing
