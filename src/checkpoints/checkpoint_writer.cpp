#include "checkpoints/checkpoint_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/files.hpp"
#include "common/panic.hpp"

namespace velmora::checkpoints {

namespace {

bool is_automatic(const std::optional<std::string>& name) {
  return !name.has_value();
}

bool has_automatic(const CheckpointJob& job) {
  return std::any_of(job.names.begin(), job.names.end(), is_automatic);
}

// Takes one message into the batch; false when it ends the taking (a flush, held for the end
// of the cycle).
bool take_message(CheckpointWriterMessage message, std::vector<CheckpointJob>& batch,
                  std::optional<CheckpointFlush>& flush) {
  if (auto* job = std::get_if<CheckpointJob>(&message)) {
    batch.push_back(std::move(*job));
    return true;
  }
  flush = std::move(std::get<CheckpointFlush>(message));
  return false;
}

struct EventSinkCell {
  std::mutex mutex;  // held while emitting, so a replaced sink is never called afterwards
  CheckpointEventSink sink;
};

EventSinkCell& event_sink_cell() {
  static EventSinkCell cell;
  return cell;
}

CheckpointCompletion completion_reporting_to(const CheckpointEventSink& emit) {
  return [emit](std::vector<CheckpointWriteResult> results) {
    on_checkpoint_written(results, emit, std::cerr);
  };
}

CheckpointJob job_of(engine::CheckpointSaveOrder order, const CheckpointEventSink& emit) {
  CheckpointJob job{std::move(order.frame), {}, completion_reporting_to(emit)};
  job.names.reserve(order.requests.size());
  for (auto& request : order.requests) job.names.push_back(std::move(request.name));
  return job;
}

engine::CheckpointSaveOrder order_of(CheckpointJob job) {
  engine::CheckpointSaveOrder order{std::move(job.frame), {}};
  order.requests.reserve(job.names.size());
  for (auto& name : job.names) order.requests.push_back(engine::CheckpointRequest{std::move(name)});
  return order;
}

}  // namespace

std::vector<CheckpointJob> coalesce_checkpoint_batch(std::vector<CheckpointJob> batch) {
  // For each session, the last job of the batch that asks for an automatic save.
  std::unordered_map<std::string, std::size_t> newest_automatic;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string& key = batch[i].frame.persistent_session_id;
    if (!key.empty() && has_automatic(batch[i])) newest_automatic[key] = i;
  }
  std::vector<CheckpointJob> kept;
  kept.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    CheckpointJob& job = batch[i];
    const std::string& key = job.frame.persistent_session_id;
    if (!key.empty() && has_automatic(job) && newest_automatic.at(key) != i) {
      // A newer frame of this session is saved automatically in this batch.
      std::erase_if(job.names, is_automatic);
    }
    if (job.names.empty()) continue;  // nothing to write: the completion goes uncalled
    kept.push_back(std::move(job));
  }
  return kept;
}

void checkpoint_writer_thread(common::Receiver<CheckpointWriterMessage> receiver,
                              WorkspaceDirFn workspace_dir) {
  common::set_thread_name(kCheckpointWriterThreadName);
  try {
    for (;;) {
      std::optional<CheckpointWriterMessage> first = receiver.blocking_receive();
      if (!first) return;  // every sender is gone
      std::vector<CheckpointJob> batch;
      std::optional<CheckpointFlush> flush;
      if (take_message(std::move(*first), batch, flush)) {
        for (;;) {
          auto next = receiver.try_receive();
          if (!next || !take_message(std::move(*next), batch, flush)) break;
        }
      }
      for (CheckpointJob& job : coalesce_checkpoint_batch(std::move(batch))) {
        write_checkpoint_file(std::move(job), workspace_dir);
      }
      // Everything received before the flush is on disk now; the asker may have stopped
      // waiting, which is fine.
      if (flush) (void)flush->reply.try_send(CheckpointFlushed{});
    }
  } catch (...) {
    // The thread ends; dropping the receiver closes the channel, so later jobs are handed back
    // and written inline, and waiting flushes hear "no".
    common::report_panic(common::exception_message(std::current_exception()));
  }
}

std::expected<void, std::string> launch_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(common::os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

CheckpointWriter::CheckpointWriter(WorkspaceDirFn workspace_dir, ThreadLauncher launch,
                                   std::ostream* errors)
    : workspace_dir_(std::move(workspace_dir)),
      launch_(launch ? std::move(launch) : ThreadLauncher(launch_detached_thread)),
      errors_(errors != nullptr ? errors : &std::cerr) {}

void CheckpointWriter::start_checkpoint_writer() {
  initialised_ = true;
  auto [sender, receiver] = common::make_unbounded_channel<CheckpointWriterMessage>();
  // std::function wants a copyable body; the receiver itself moves into the thread.
  auto shared_receiver =
      std::make_shared<common::Receiver<CheckpointWriterMessage>>(std::move(receiver));
  auto started = launch_([shared_receiver, workspace_dir = workspace_dir_] {
    checkpoint_writer_thread(std::move(*shared_receiver), workspace_dir);
  });
  if (!started) {
    // Saving goes on without the thread: every job is handed back and written inline.
    start_failed_ = true;
    *errors_ << fmt::format(
        "[EngineLoop] checkpoint writer thread could not start: {}; checkpoints are saved "
        "inline\n",
        started.error());
    return;
  }
  sender_ = std::move(sender);
}

std::optional<CheckpointJob> CheckpointWriter::submit(CheckpointJob job) {
  common::Sender<CheckpointWriterMessage> sender;
  {
    const std::lock_guard lock(mutex_);
    if (!initialised_) start_checkpoint_writer();
    if (start_failed_) return job;
    sender = sender_;
  }
  CheckpointWriterMessage message{std::move(job)};
  // An unbounded queue refuses only when its thread has ended.
  if (sender.try_offer(message)) return std::nullopt;
  return std::move(std::get<CheckpointJob>(message));
}

bool CheckpointWriter::flush(std::chrono::milliseconds limit) {
  common::Sender<CheckpointWriterMessage> sender;
  {
    const std::lock_guard lock(mutex_);
    // Never started, or every job was written inline: nothing is pending.
    if (!initialised_ || start_failed_) return true;
    sender = sender_;
  }
  auto [reply, answer] = common::make_unbounded_channel<CheckpointFlushed>();
  if (!sender.try_send(CheckpointFlush{std::move(reply)})) return false;
  const auto now = common::Clock::now();
  const auto representable =
      std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::time_point::max() - now);
  if (limit >= representable) return answer.blocking_receive().has_value();
  return answer.blocking_receive_for(limit).has_value();
}

bool CheckpointWriter::initialised() const {
  const std::lock_guard lock(mutex_);
  return initialised_;
}

std::string checkpoint_save_event_json(const CheckpointWriteResult& result) {
  const bool ok = !result.error.has_value();
  nlohmann::ordered_json payload;
  payload["kind"] = result.requested_name ? "named" : "auto";
  if (result.requested_name) {
    payload["name"] = *result.requested_name;
  } else {
    payload["name"] = result.path ? result.path->stem().string() : std::string();
  }
  if (ok && result.path) {
    payload["file_name"] = result.path->filename().string();
  } else {
    payload["file_name"] = nullptr;
  }
  payload["ok"] = ok;
  if (ok) {
    payload["error"] = nullptr;
  } else {
    payload["error"] = *result.error;
  }
  // Names and paths are not guaranteed UTF-8; a stray byte must not cost the event.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void on_checkpoint_written(const std::vector<CheckpointWriteResult>& results,
                           const CheckpointEventSink& emit, std::ostream& errors) {
  try {
    for (const CheckpointWriteResult& result : results) {
      if (!result.error) continue;
      if (result.path) {
        errors << fmt::format("[EngineLoop] checkpoint write failed {}: {}\n",
                              common::path_text(*result.path), *result.error);
      } else {
        errors << fmt::format("[EngineLoop] {}\n", *result.error);
      }
    }
  } catch (...) {
    // The windows still hear about the results.
  }
  for (const CheckpointWriteResult& result : results) {
    if (!result.requested_name && !result.error) continue;  // a routine autosave stays quiet
    if (!emit) continue;
    try {
      emit(kCheckpointSaveEvent, checkpoint_save_event_json(result));
    } catch (...) {
      // A window that cannot be told does not stop the others.
    }
  }
}

void set_checkpoint_event_sink(CheckpointEventSink sink) {
  EventSinkCell& cell = event_sink_cell();
  const std::lock_guard lock(cell.mutex);
  cell.sink = std::move(sink);
}

void emit_checkpoint_event(std::string_view event, std::string payload_json) {
  EventSinkCell& cell = event_sink_cell();
  const std::lock_guard lock(cell.mutex);
  if (cell.sink) cell.sink(event, std::move(payload_json));
}

engine::CheckpointPort make_checkpoint_port(std::shared_ptr<CheckpointWriter> writer,
                                            WorkspaceDirFn workspace_dir,
                                            CheckpointEventSink emit) {
  engine::CheckpointPort port;
  port.submit =
      [writer,
       emit](engine::CheckpointSaveOrder order) -> std::optional<engine::CheckpointSaveOrder> {
    auto back = writer->submit(job_of(std::move(order), emit));
    if (!back) return std::nullopt;
    return order_of(std::move(*back));
  };
  port.write_inline = [workspace_dir, emit](engine::CheckpointSaveOrder order) {
    write_checkpoint_file(job_of(std::move(order), emit), workspace_dir);
  };
  port.flush = [writer](std::chrono::milliseconds limit) { return writer->flush(limit); };
  return port;
}

void install_checkpoint_writer_port(WorkspaceDirFn workspace_dir) {
  auto writer = std::make_shared<CheckpointWriter>(workspace_dir);
  engine::install_checkpoint_port(
      make_checkpoint_port(std::move(writer), std::move(workspace_dir), emit_checkpoint_event));
}

}  // namespace velmora::checkpoints
