#pragma once
// The container check of a staging file run while a transfer is still writing it: worker
// threads read the header and day table once they have landed, then inflate each day block as
// soon as all its bytes have, in whatever order the transfer's ranges fill the file. What they
// find sound is handed to the job's check of the finished file, which then inflates only the
// blocks not checked yet (for a large archive, the last ones to arrive) and still runs every
// other check itself, so its answer and message are the ones a check of the whole file gives.
//
// Only bytes the transfer will not write again may be reported as landed; a caller whose bytes
// may have changed after they landed (another transfer took over the file) drops the result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "download/block_check.hpp"
#include "download/staging.hpp"

namespace velmora::download {

class FollowingContainerCheck {
 public:
  // The spans of the file that hold their final bytes; called from the worker threads.
  using LandedFn = std::function<std::vector<ByteSpan>()>;
  FollowingContainerCheck(std::filesystem::path path, LandedFn landed, unsigned workers = 2);
  // Stops the workers (a block being inflated is finished first) and joins them.
  ~FollowingContainerCheck();
  FollowingContainerCheck(const FollowingContainerCheck&) = delete;
  FollowingContainerCheck& operator=(const FollowingContainerCheck&) = delete;

  struct Result {
    std::shared_ptr<const CheckedBlocks> sound;     // never null
    std::optional<std::uint32_t> first_faulty_day;  // the earliest day found unsound so far
    std::uint64_t checked_bytes = 0;                // block bytes inflated, sound or not
  };

  // Waits until every block whose bytes have landed by the time of the call has been checked
  // (at once when the file is not usable as an archive), and answers what was found so far.
  Result wait_until_caught_up();

  // Stops following and answers what was found; blocks not checked yet stay unchecked.
  Result finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmora::download
