#pragma once
// The Data Center's archive commands: the archive job with its per-call progress channel, its
// cancel, the saves and discards of paused downloads, the deletion of an installed archive and
// the connection status; and the wait for a running job when the process exits.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "download/archive_job.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::datacenter {

// The job environment of the running program: the session cell, the connection of the user's
// configuration folder (or the environment) and the real transfer strategies.
download::ArchiveJobEnv program_job_env();

// Opens the per-call channel a page passed as `onEvent` ("__CHANNEL__:<N>") as the job's send
// function. The default opens it through the call's reply; tests record the messages instead.
using ChannelOpener = std::function<std::expected<download::ArchiveEventSink::Send, std::string>(
    const shell::CommandInvocation& call, std::string_view reference)>;

// archive_list_catalog, archive_head_year_sizes, archive_start_job, archive_cancel_job,
// archive_save_paused, archive_discard_staging, clear_archive, archive_connection_status and
// archive_set_connection. `env` is shared by every call (tests pass one with their own connection
// and drivers).
void register_datacenter_commands(shell::Dispatcher& dispatcher,
                                  std::shared_ptr<const download::ArchiveJobEnv> env,
                                  ChannelOpener open_channel = {});

// For the application's exit paths.
void wait_for_archive_jobs_at_exit();

}  // namespace velmora::datacenter
