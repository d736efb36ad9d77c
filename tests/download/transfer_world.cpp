/*
 * Builds the world that the transfer tests share: a generated ten-day archive with its manifest
 * entry, a fault server that serves the archive and the manifest, a virtual clock driving the
 * retry policy, and HTTP settings that trust the test certificate. The archive can be replaced
 * before or after start(). start() brings up the server and installs the default routes, and
 * set_routes can later add or override per-key replies. ctx() packs the current connection, entry,
 * paths, reporter, policy and settings for the code under test. The remaining helpers read back
 * the GETs the server logged, their range headers, the staged bytes and the progress reports.
 */
#include "transfer_world.hpp"

#include "common/files.hpp"

namespace velmora::download::testing {

using nlohmann::json;

// The state sits behind a shared pointer, so every RetryClock handed out, and every copy of one,
// advances the same time.
VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {}

RetryClock VirtualClock::clock() const {
  RetryClock c;
  // The lambdas hold the shared state by value, so a clock stays usable after the VirtualClock
  // object is gone.
  c.now = [s = state_] {
    std::lock_guard lock(s->lock);
    return s->now;
  };
  // A sleep returns at once. It advances now and the running total together, and the hook is
  // copied under the lock but called outside it. That way, a hook that calls slept() or on_sleep()
  // does not take the lock while it is still held.
  c.sleep = [s = state_](std::chrono::milliseconds d) {
    std::function<void(std::chrono::milliseconds)> hook;
    std::chrono::milliseconds total{};
    {
      std::lock_guard lock(s->lock);
      s->now += d;
      s->slept += d;
      total = s->slept;
      hook = s->hook;
    }
    if (hook) hook(total);
  };
  return c;
}

std::chrono::milliseconds VirtualClock::slept() const {
  std::lock_guard lock(state_->lock);
  return state_->slept;
}

void VirtualClock::on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(state_->lock);
  state_->hook = std::move(hook);
}

// Reports are appended under progress_lock_, the same lock that progress() takes, so a read never
// sees a half-done push from another thread.
TransferWorld::TransferWorld()
    : reporter_("EURUSD", [this](const DownloadProgress& p) {
        std::lock_guard lock(progress_lock_);
        progress_.push_back(p);
      }) {
  archive_path_ = folder_.path() / "sim_ticks_EURUSD.zelk";
  set_archive(make_archive(kDay2024, kDay2024 + 9,
                           {kDay2024, kDay2024 + 2, kDay2024 + 5, kDay2024 + 7, kDay2024 + 9}),
              kDay2024, kDay2024 + 9);
  policy_.clock = clock_.clock();  // the real waits, in virtual time
  http_ = test_settings(std::chrono::seconds{20});
}

void TransferWorld::set_archive(std::vector<std::uint8_t> bytes, std::uint32_t start,
                                std::uint32_t end) {
  archive_ = std::move(bytes);
  entry_ = entry_for("EURUSD", kFile, archive_, start, end);
  // Before start() there is no server, and start() writes the file itself. After it, the served
  // file is replaced so that the next GETs return the new bytes.
  if (server_) write_bytes(server_->dir() / "a.zelk", archive_);
}

bool TransferWorld::start() {
  // The server starts with no routes because serve() needs its scratch folder for the file path.
  // The full table is installed once that folder and the base URL exist.
  server_ = FaultServer::start(routes({}), &problem_);
  if (!server_) return false;
  write_bytes(server_->dir() / "a.zelk", archive_);
  connection_ = ArchiveConnection{server_->base(), kToken};
  set_routes();
  return true;
}

json TransferWorld::serve(json more) const {
  json a = {{"serve", (server_->dir() / "a.zelk").string()}, {"etag", "\"v1\""}};
  for (auto& [k, v] : more.items()) a[k] = v;
  return a;
}

// This builds the route-table key for a GET of the archive, with " range=" and the header value
// added when a range is given. Tests use it to key special replies in set_routes' extra.
std::string TransferWorld::get_key(const std::string& range) const {
  std::string key = std::string("GET ") + kFile;
  if (!range.empty()) key += " range=" + range;
  return key;
}

// The manifest lists the current entry unless a catalogue is given. Extra keys are assigned last,
// so they override the default manifest or archive replies.
void TransferWorld::set_routes(std::vector<std::pair<std::string, std::vector<json>>> extra,
                               std::vector<ManifestEntry> catalogue) {
  if (catalogue.empty()) catalogue.push_back(entry_);
  json table = json::object();
  std::vector<json> manifests;
  manifests.push_back(json{{"text", manifest_json(catalogue).dump()}});
  table["/manifest.json"] = manifests;
  table[kFile] = std::vector<json>{serve()};
  for (auto& [k, v] : extra) table[k] = v;
  server_->set_routes(table);
}

TransferContext TransferWorld::ctx() {
  return TransferContext{connection_, entry_,  folder_.path(), archive_path_,
                         reporter_,   policy_, http_};
}

std::vector<LoggedRequest> TransferWorld::gets() const {
  std::vector<LoggedRequest> out;
  for (auto& q : server_->requests_to(kFile)) {
    if (q.method == "GET") out.push_back(q);
  }
  return out;
}

std::vector<std::optional<std::string>> TransferWorld::get_ranges() const {
  std::vector<std::optional<std::string>> out;
  for (const auto& q : gets()) out.push_back(q.header("range"));
  return out;
}

// When there is no staging file, the result is empty rather than an error.
std::vector<std::uint8_t> TransferWorld::staged_bytes() const {
  auto bytes = common::read_file(staging());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::vector<DownloadProgress> TransferWorld::progress() const {
  std::lock_guard lock(progress_lock_);
  return progress_;
}

}  // namespace velmora::download::testing
