/*
 * Registers the archive commands on a shell dispatcher. Each handler reads named arguments,
 * rejects the call on the first argument error, and answers with JSON or a rejection text.
 * Handlers that reach the archive read the connection from the shared job environment on every
 * call. program_job_env builds that environment. The channel opener turns an onEvent reference
 * into a sender for job events.
 */
#include "datacenter/datacenter_commands.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "download/catalog_listing.hpp"
#include "download/job_helpers.hpp"
#include "download/job_state.hpp"
#include "download/transfers.hpp"
#include "download/year_sizes.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"

namespace velmora::datacenter {

namespace {

using shell::args_of;
using shell::CommandInvocation;

// Setting a connection from the page is not offered: the credential stays in the user's
// environment or private file, which this program never writes.
constexpr std::string_view kSetConnectionText =
    "The archive connection can not be changed here. Set VELMORA_ARCHIVE_URL and "
    "VELMORA_ARCHIVE_TOKEN, or write archive_connection.json in the configuration folder.";

// Encodes text as one quoted and escaped JSON string literal, for replies whose result is a bare
// string.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string paused_save_json(const download::PausedSave& save) {
  json::Writer w;
  w.begin_object();
  w.plain_key("status");
  w.string_value(save.status);
  w.plain_key("saved_last_day");
  // saved_last_day is written as null when absent, so the key is always present.
  if (save.saved_last_day)
    w.string_value(*save.saved_last_day);
  else
    w.null_value();
  w.plain_key("bytes");
  w.u64_value(save.bytes);
  w.end_object();
  return w.take();
}

}  // namespace

download::ArchiveJobEnv program_job_env() {
  // One transfer driver, created on the first call and shared by every environment built here. It
  // lives until program exit, so env.drivers never dangles.
  static download::ArchiveTransfers transfers;
  download::ArchiveJobEnv env;
  // Both lambdas read the session and the configuration folder at each call, not when the
  // environment is built.
  env.session_symbol = [] { return shell::active_session_symbol(); };
  env.connection = []() -> std::expected<download::ArchiveConnection, download::ConnectionFailure> {
    auto c = download::archive_connection(shell::user_config_dir());
    // A loading error is converted to a ConnectionFailure; the handlers below use its kind and
    // message.
    if (!c) return std::unexpected(download::connection_failure_of(c.error()));
    return *c;
  };
  env.drivers = &transfers;
  return env;
}

void register_datacenter_commands(shell::Dispatcher& d,
                                  std::shared_ptr<const download::ArchiveJobEnv> env,
                                  ChannelOpener open_channel) {
  // Without an opener from the caller, event text goes to the reply channel named by the
  // reference.
  if (!open_channel) {
    open_channel = [](const CommandInvocation& call, std::string_view reference)
        -> std::expected<download::ArchiveEventSink::Send, std::string> {
      auto sender = call.reply.channel(reference);
      if (!sender) return std::unexpected(sender.error());
      // The sender is copied into the returned function, so it stays usable after this call
      // returns.
      return [sender = *sender](std::string text) { return sender.send_json(std::move(text)); };
    };
  }
  d.set_handler("archive_start_job", [env, open_channel](CommandInvocation& c) {
    const auto args = args_of(c);
    auto symbol = args.required<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    auto dir = args.required<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    auto start_year = args.optional<std::uint32_t>("startYear");
    if (!start_year) return c.reply.reject(start_year.error());
    auto reference = args.required<std::string>("onEvent");
    if (!reference) return c.reply.reject(reference.error());
    // The event channel is opened before the connection is checked, so a connection failure can
    // still reach the page as an event.
    auto send = open_channel(c, *reference);
    if (!send) return c.reply.reject(send.error());
    download::ArchiveEventSink sink(std::move(*send));
    if (auto connection = env->connection(); !connection) {
      // The page learns what is wrong with the connection, not only its kind.
      const auto normalized = download::normalize_archive_symbol(*symbol);
      // The event names the symbol in normalized form when normalization succeeds, else as given.
      download::emit_job_failed(sink, normalized ? *normalized : *symbol, connection.error().kind,
                                connection.error().message);
      // The reply carries only the kind name; the message travels in the event.
      return c.reply.reject(download::error_kind_name(connection.error().kind));
    }
    // Runs the job inside the handler. Only a Failed outcome rejects; any other outcome resolves
    // with its text as a JSON string.
    const auto outcome = download::run_archive_job(*symbol, *dir, sink, *start_year, *env);
    if (outcome.kind == download::ArchiveJobOutcome::Kind::Failed)
      return c.reply.reject(download::job_outcome_text(outcome));
    return c.reply.resolve_json(json_string(download::job_outcome_text(outcome)));
  });
  d.set_handler("archive_list_catalog", [env](CommandInvocation& c) {
    auto dir = args_of(c).required<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    // The folder is checked before the connection, so a bad folder is reported even when no
    // connection is configured.
    if (auto folder = download::check_archive_folder(*dir); !folder)
      return c.reply.reject(folder.error());
    auto connection = env->connection();
    if (!connection) return c.reply.reject(connection.error().message);
    auto listing = download::build_catalog_listing(*dir, connection->base, connection->credential);
    if (!listing) return c.reply.reject(listing.error());
    return c.reply.resolve_json(download::catalog_listing_json(*listing));
  });
  d.set_handler("archive_head_year_sizes", [env](CommandInvocation& c) {
    auto symbol = args_of(c).required<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    // A symbol that does not normalize is refused before the connection is read.
    if (!download::normalize_archive_symbol(*symbol))
      return c.reply.reject(download::error_kind_text(download::ArchiveErrorKind::Refused));
    auto connection = env->connection();
    if (!connection) return c.reply.reject(connection.error().message);
    auto sizes = download::archive_head_year_sizes(
        *symbol, connection->base, connection->credential, download::current_local_year());
    if (!sizes) return c.reply.reject(sizes.error());
    return c.reply.resolve_json(download::year_sizes_json(*sizes));
  });
  d.set_handler("archive_cancel_job", [](CommandInvocation& c) {
    // Only raises the shared cancel flag and answers at once, without waiting for any job to stop.
    download::archive_cancel_flag().store(true);
    return c.reply.resolve_json(json_string("cancelling"));
  });
  d.set_handler("archive_save_paused", [env](CommandInvocation& c) {
    const auto args = args_of(c);
    auto dir = args.required<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    auto symbol = args.required<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    auto saved = download::save_paused_download(*dir, *symbol, *env);
    if (!saved) return c.reply.reject(saved.error());
    return c.reply.resolve_json(paused_save_json(*saved));
  });
  d.set_handler("archive_discard_staging", [](CommandInvocation& c) {
    const auto args = args_of(c);
    auto dir = args.required<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    // The symbol may be absent, and it is passed to discard_staging as an optional.
    auto symbol = args.optional<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    auto freed = download::discard_staging(*dir, *symbol);
    if (!freed) return c.reply.reject(freed.error());
    // The freed amount is answered as a bare JSON number.
    return c.reply.resolve_json(std::to_string(*freed));
  });
  d.set_handler("clear_archive", [env](CommandInvocation& c) {
    const auto args = args_of(c);
    auto symbol = args.required<std::string>("symbol");
    if (!symbol) return c.reply.reject(symbol.error());
    auto source = args.optional<std::string>("source");
    if (!source) return c.reply.reject(source.error());
    auto dir = args.optional<std::string>("dir");
    if (!dir) return c.reply.reject(dir.error());
    // An absent source or dir becomes an empty string.
    auto cleared = download::clear_archive(*symbol, source->value_or(""), dir->value_or(""),
                                           shell::workspace_dir, *env);
    if (!cleared) return c.reply.reject(cleared.error());
    return c.reply.resolve_json(json_string(*cleared));
  });
  d.set_handler("archive_connection_status", [](CommandInvocation& c) {
    const auto status = download::archive_connection_status(shell::user_config_dir());
    json::Writer w;
    w.begin_object();
    w.plain_key("configured");
    w.bool_value(status.configured);
    w.plain_key("host");
    if (status.host)
      w.string_value(*status.host);
    else
      w.null_value();
    w.plain_key("source");
    w.string_value(download::connection_source_name(status.source));
    // problem is written only when present, while host is written as null when absent.
    if (status.problem) {
      w.plain_key("problem");
      w.string_value(*status.problem);
    }
    w.end_object();
    return c.reply.resolve_json(w.take());
  });
  d.set_handler("archive_set_connection", [](CommandInvocation& c) {
    const auto args = args_of(c);
    auto base = args.required<std::string>("baseUrl");
    if (!base) return c.reply.reject(base.error());
    auto credential = args.required<std::string>("credential");
    if (!credential) return c.reply.reject(credential.error());
    // Both arguments are still required, but the call is always rejected with kSetConnectionText
    // and nothing is stored.
    return c.reply.reject(kSetConnectionText);
  });
}

void wait_for_archive_jobs_at_exit() {
  // Forwards to the download module's exit wait.
  download::wait_for_archive_jobs_at_exit();
}

}  // namespace velmora::datacenter
