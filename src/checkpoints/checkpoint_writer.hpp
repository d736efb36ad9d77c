#pragma once
// The checkpoint writer: checkpoint files are written away from the engine loop. The publish
// step hands each job over without waiting; one process-wide thread, "zelk-checkpoint-writer",
// takes the jobs in arrival order, drops automatic saves that a newer job of the same session
// has made stale, writes the rest through `write_checkpoint_file` and reports every result
// through the job's completion (`on_checkpoint_written`: error-stream lines and the windows'
// "sim://checkpoint-save" event). A flush answers once everything handed over before it is
// written: the engine loop's end and the process exit wait on it.
//
// The writer starts with the first job and then lives as long as the process. When its thread
// cannot be started, or has ended, a job is handed back and the caller saves it itself on its
// own thread (`write_checkpoint_file` keeps such writes apart from the thread's).
#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "common/channel.hpp"
#include "engine/checkpoint_port.hpp"

namespace velmora::checkpoints {

// The logical name; the operating system keeps its first 15 bytes.
inline constexpr std::string_view kCheckpointWriterThreadName = "zelk-checkpoint-writer";
inline constexpr std::string_view kCheckpointSaveEvent = "sim://checkpoint-save";
// How long the process exit waits for queued saves: short, the user is leaving.
inline constexpr std::chrono::milliseconds kCheckpointExitFlushLimit{2'000};

// The writer's one answer to a flush.
struct CheckpointFlushed {};
// Asks the writer to answer on `reply` once every job sent before this message is written.
struct CheckpointFlush {
  common::Sender<CheckpointFlushed> reply;
};
using CheckpointWriterMessage = std::variant<CheckpointJob, CheckpointFlush>;

// One batch of jobs as the writer writes it: within the batch only the last job of each
// non-empty persistent session id that asks for an automatic save keeps its automatic entries;
// earlier jobs of that session keep only their named entries, and a job left without entries is
// dropped with its completion uncalled. Jobs of an empty session id are never touched.
std::vector<CheckpointJob> coalesce_checkpoint_batch(std::vector<CheckpointJob> batch);

// The thread body: cycles of one blocking receive, then every message already waiting (a flush
// ends the taking), coalescing, writing in batch order and answering the flush; ends when the
// channel closes. Catches everything: a fault ends the thread (and so the channel), after which
// senders find the writer gone.
void checkpoint_writer_thread(common::Receiver<CheckpointWriterMessage> receiver,
                              WorkspaceDirFn workspace_dir);

// Starts a detached thread running `body`; the system's reason when it cannot.
using ThreadLauncher = std::function<std::expected<void, std::string>(std::function<void()> body)>;
[[nodiscard]] std::expected<void, std::string> launch_detached_thread(std::function<void()> body);

// One writer: a channel and the thread that drains it, started by the first job. The process
// has one (see install_checkpoint_writer_port); tests make their own. Any thread may call.
// Dropping the writer closes the channel: its thread writes what is queued and ends.
class CheckpointWriter {
 public:
  explicit CheckpointWriter(WorkspaceDirFn workspace_dir,
                            ThreadLauncher launch = launch_detached_thread,
                            std::ostream* errors = nullptr);  // null: the error stream
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // Hands the job to the writer thread without waiting, starting the thread first when this is
  // the first job. Gives the job back (completion uncalled) when the thread could not be
  // started or has ended: the caller then writes it itself.
  [[nodiscard]] std::optional<CheckpointJob> submit(CheckpointJob job);

  // Waits at most `limit` for the thread to confirm that everything submitted before is
  // written. True at once when nothing was ever handed over (the thread is not started for
  // this); false when the thread has ended, did not answer in time or dropped the request.
  [[nodiscard]] bool flush(std::chrono::milliseconds limit);

  // Whether the thread was started (successfully or not).
  bool initialised() const;

 private:
  // The one-time start, under the lock; a failure is said once and leaves the writer handing
  // jobs back.
  void start_checkpoint_writer();

  WorkspaceDirFn workspace_dir_;
  ThreadLauncher launch_;
  std::ostream* errors_;
  mutable std::mutex mutex_;  // guards the three members below; never held while writing
  bool initialised_ = false;
  bool start_failed_ = false;
  common::Sender<CheckpointWriterMessage> sender_;
};

// The windows' event for one written or failed checkpoint: event name and its JSON text.
using CheckpointEventSink = std::function<void(std::string_view event, std::string payload_json)>;

// The payload of "sim://checkpoint-save" for one result, keys in the order kind, name,
// file_name, ok, error.
std::string checkpoint_save_event_json(const CheckpointWriteResult& result);

// The completion of every engine job: for each failed result one error-stream line
// ("[EngineLoop] checkpoint write failed {path}: {error}", or "[EngineLoop] {error}" when no
// file was chosen), and for each result except a successful automatic one a
// "sim://checkpoint-save" event. A failing sink is ignored.
void on_checkpoint_written(const std::vector<CheckpointWriteResult>& results,
                           const CheckpointEventSink& emit, std::ostream& errors);

// Where the process's completions send their events: the window host's emission, set by window
// mode once the windows can hear and cleared (an empty sink) before it goes away. Replacing the
// sink waits for an emission through the old one to finish.
void set_checkpoint_event_sink(CheckpointEventSink sink);
// Emits through the current sink; nothing without one.
void emit_checkpoint_event(std::string_view event, std::string payload_json);

// The engine's port over one writer: submit translates the order into a job whose completion
// is on_checkpoint_written with `emit` and the error stream, and gives the order back when the
// writer cannot take it; write_inline writes on the calling thread with the same completion;
// flush is the writer's.
engine::CheckpointPort make_checkpoint_port(std::shared_ptr<CheckpointWriter> writer,
                                            WorkspaceDirFn workspace_dir, CheckpointEventSink emit);

// Installs the port of the process's writer for the rest of the process: checkpoints go to the
// "checkpoints" folder of `workspace_dir`, events to the sink of set_checkpoint_event_sink.
// Call it once at process start.
void install_checkpoint_writer_port(WorkspaceDirFn workspace_dir);

}  // namespace velmora::checkpoints
