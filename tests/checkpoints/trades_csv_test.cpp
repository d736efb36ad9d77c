/*
 * Tests the trades CSV: how single fields are formatted and quoted, how build_trades_csv lays out
 * a frame's deals under a fixed header, and the export command. The command reads a saved
 * checkpoint, asks a save dialog for the target and writes the file. The command tests go through
 * a dispatcher with checkpoint commands registered. The dialog is a stub that records each request
 * and answers with a preset path, or with nothing for a cancel. The last test checks that the
 * picker-backed dialog from checkpoint_services waits for an answer delivered on another thread.
 */
#include "checkpoints/trades_csv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/text_formats.hpp"
#include "common/files.hpp"
#include "saved_checkpoints.hpp"
#include "shell/call_command.hpp"
#include "shell/checkpoint_commands.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CheckpointWorkspace;
using velmora::testing::session_frame;
using Json = nlohmann::json;

// The exact first line every export starts with: leading bytes, then fifteen column names, ending
// in CR LF.
constexpr std::string_view kHeaderLine =
    "\xEF\xBB\xBFticket,position_ticket,symbol,side,volume,open_time_utc,close_time_utc,"
    "duration_ms,open_price,close_price,profit,swap,commission,net_pnl,close_reason\r\n";

// Splits on CR LF only, so a bare LF stays inside a line. The check after the loop fails if
// anything follows the last CR LF, so every line must end with CR LF. An empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  EXPECT_EQ(from, text.size()) << "the last line ends with CR LF";
  return lines;
}

TEST(CsvTexts, NumbersAndTimes) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  };
  // Values are rounded to the requested decimals, so 1234.6 becomes "1235" at zero. A large whole
  // double is written in full, not in exponent form, and NaN and infinities become "n/a".
  const Case numbers[] = {
      {0.1, 2, "0.10"},
      {1.1, 5, "1.10000"},
      {1234.6, 0, "1235"},
      {-0.004, 2, "-0.00"},
      {1.0 / 3.0, 12, "0.333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "n/a"},
      {-std::numeric_limits<double>::infinity(), 5, "n/a"},
      {1152921504606846976.0, 2, "1152921504606846976.00"},
  };
  for (const Case& c : numbers) EXPECT_EQ(format_fixed_or_na(c.value, c.decimals), c.text);

  // Times are written with milliseconds and a trailing Z; -1 ms is the last millisecond of 1969,
  // and both 64-bit extremes read "unknown".
  const std::pair<std::int64_t, std::string> times[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'709'301'909'123, "2024-03-01T14:05:09.123Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {INT64_MAX, "unknown"},
      {INT64_MIN, "unknown"},
  };
  for (const auto& [ms, text] : times) EXPECT_EQ(format_utc_iso_ms(ms), text);
}

TEST(CsvTexts, SymbolFieldIsQuotedAndNeverRunsAsAFormula) {
  // A comma, quote or carriage return makes the field quoted, with inner quotes doubled. A leading
  // =, +, -, @, tab or carriage return gets an apostrophe in front. Both rules can apply at once,
  // as for the formula containing quotes; an "=" later in the text changes nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"EURUSD", "EURUSD"},
      {"EUR,USD", "\"EUR,USD\""},
      {"EUR\"X\"", "\"EUR\"\"X\"\"\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tX", "'\tX"},
      {"\rX", "\"'\rX\""},
      {"A=B", "A=B"},
      {"", ""},
  };
  for (const auto& [symbol, field] : cases) EXPECT_EQ(csv_text_field(symbol), field) << symbol;
}

TEST(CsvFile, MarkHeaderRowsAndOrder) {
  domain::StateFrame frame = session_frame("csv");
  frame.symbol = "GB,P";
  // Deal a is the template; b and c copy it and change only ticket, side, profit and times, so the
  // rows differ in just those columns.
  domain::VirtualDeal a = velmora::testing::sample_deal(1);
  a.ticket = 10;
  a.deal_type = domain::VirtualOrderType::Buy;
  a.volume = 0.1;
  a.open_price = 1.1;
  a.close_price = 1.23456789;
  a.open_time_msc = 0;
  a.close_time_msc = 1000;
  // A NaN profit is written as "n/a", and the net column for that row is "n/a" too.
  a.profit = std::numeric_limits<double>::quiet_NaN();
  a.swap = -1;
  a.commission = 2;
  a.close_reason = domain::DealCloseReason::StopOut;
  domain::VirtualDeal b = a;
  b.ticket = 11;
  b.deal_type = domain::VirtualOrderType::Sell;
  b.profit = 10;
  domain::VirtualDeal c = a;
  c.ticket = 1;
  c.close_time_msc = -1;
  c.open_time_msc = -1;
  c.profit = 0;
  // Deals are given as tickets 10, 1, 11, but the expected rows below come out as 11, 10, 1.
  velmora::testing::set_deals(frame, {a, c, b});

  const std::string text = build_trades_csv(frame);
  ASSERT_TRUE(text.starts_with(kHeaderLine));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u);
  // The net column is profit plus swap minus commission: 10 − 1 − 2 = 7 here and 0 − 1 − 2 = −3
  // for ticket 1. Duration is close minus open time, 1000 ms. The symbol with a comma is quoted,
  // and prices take five decimals.
  EXPECT_EQ(lines[1],
            "11,2000001,\"GB,P\",sell,0.10,1970-01-01T00:00:00.000Z,1970-01-01T00:00:01.000Z,"
            "1000,1.10000,1.23457,10.00,-1.00,2.00,7.00,STOP_OUT");
  EXPECT_EQ(lines[2],
            "10,2000001,\"GB,P\",buy,0.10,1970-01-01T00:00:00.000Z,1970-01-01T00:00:01.000Z,"
            "1000,1.10000,1.23457,n/a,-1.00,2.00,n/a,STOP_OUT");
  EXPECT_EQ(lines[3],
            "1,2000001,\"GB,P\",buy,0.10,1969-12-31T23:59:59.999Z,1969-12-31T23:59:59.999Z,0,"
            "1.10000,1.23457,0.00,-1.00,2.00,-3.00,STOP_OUT");

  // Prices take the catalogue's digits of the symbol (3 for gold).
  frame.symbol = "xauusd";
  // With three digits, 1.23456789 rounds to 1.235, and the lowercase symbol needs no quotes.
  EXPECT_EQ(lines_of(build_trades_csv(frame))[1],
            "11,2000001,xauusd,sell,0.10,1970-01-01T00:00:00.000Z,1970-01-01T00:00:01.000Z,"
            "1000,1.100,1.235,10.00,-1.00,2.00,7.00,STOP_OUT");

  domain::StateFrame empty = session_frame("none");
  // A frame without deals exports the header line alone.
  EXPECT_EQ(build_trades_csv(empty), kHeaderLine);
}

class CsvExport : public ::testing::Test {
 protected:
  // Registers the checkpoint commands on the fixture's dispatcher; only the workspace and save
  // dialog services are filled in, the others are left empty.
  CsvExport() {
    shell::register_checkpoint_commands(dispatcher_, {ws_.workspace_fn(),
                                                      [this](const SaveDialogRequest& r) {
                                                        requests_.push_back(r);
                                                        return answer_;
                                                      },
                                                      {},
                                                      {},
                                                      {}});
  }
  velmora::testing::CallResult run(Json args) {
    return velmora::testing::call_command(dispatcher_, "export_checkpoint_trades_csv",
                                          std::move(args));
  }
  std::set<std::string> files_in(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
  }

  CheckpointWorkspace ws_;
  std::optional<fs::path> answer_;
  std::vector<SaveDialogRequest> requests_;
  // The dispatcher runs each task at once on the calling thread, so run returns only after the
  // command has finished.
  shell::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
};

TEST_F(CsvExport, ProposesTheNameWritesTheChosenFileAndCancelsCleanly) {
  domain::StateFrame frame = session_frame("autosave", 1, 3);
  // The capture stamp becomes part of the proposed file name.
  frame.captured_wall_msc = 1'718'000'000'000;
  ws_.save(frame, "autosave_EURUSD");
  const std::string checkpoint = ws_.path_of("autosave_EURUSD.json").string();

  // Cancelled: null, nothing written.
  const auto cancelled = run({{"filePath", checkpoint}});
  ASSERT_TRUE(cancelled.ok) << cancelled.body;
  EXPECT_EQ(cancelled.body, "null");
  ASSERT_EQ(requests_.size(), 1u);
  // The proposed name is the checkpoint's name, a dash, its captured wall time and ".csv".
  EXPECT_EQ(requests_[0].proposed_name, "autosave_EURUSD-1718000000000.csv");
  EXPECT_EQ(requests_[0].start_folder, ws_.base() / "reports");
  EXPECT_EQ(requests_[0].filter_name, "CSV");
  EXPECT_EQ(requests_[0].extensions, std::vector<std::string>{"csv"});
  // The reports folder must exist and be empty even after a cancel; listing a missing folder would
  // throw.
  EXPECT_TRUE(files_in(ws_.base() / "reports").empty());

  // An existing file at the chosen path is replaced; its neighbour that the fixed temporary
  // name would have hit ("data.csv.tmp") is left alone.
  const fs::path target = ws_.base() / "reports" / "data.txt";
  velmora::testing::write_all(target, "old");
  velmora::testing::write_all(ws_.base() / "reports" / "data.csv.tmp", "keep me");
  answer_ = target;
  const auto written = run({{"filePath", checkpoint}});
  ASSERT_TRUE(written.ok) << written.body;
  // On success the body is the written path as a JSON string, and the file holds what
  // build_trades_csv gives for the saved frame.
  EXPECT_EQ(Json::parse(written.body), target.string());
  EXPECT_EQ(velmora::testing::read_all(target), build_trades_csv(frame));
  EXPECT_EQ(velmora::testing::read_all(ws_.base() / "reports" / "data.csv.tmp"), "keep me");
  EXPECT_EQ(files_in(ws_.base() / "reports"), (std::set<std::string>{"data.txt", "data.csv.tmp"}));

  // A new save changes the proposed name with its stamp.
  frame.captured_wall_msc = 1'718'000'000'001;
  ws_.save(frame, "autosave_EURUSD");
  answer_.reset();
  // Only the new request is checked; with answer_ reset, this call is a cancel.
  run({{"filePath", checkpoint}});
  EXPECT_EQ(requests_.back().proposed_name, "autosave_EURUSD-1718000000001.csv");
}

TEST_F(CsvExport, FailuresLeaveTheTargetAndNoTemporaryFile) {
  ws_.save(session_frame("f", 1, 2), "f");
  const std::string checkpoint = ws_.path_of("f.json").string();
  ws_.save_damaged("damaged");
  ws_.make_huge("huge.json");

  // Each of these fails before the dialog is shown, as the empty request list below confirms.
  EXPECT_EQ(run({{"filePath", ws_.path_of("none.json").string()}}).body, "Checkpoint not found");
  EXPECT_EQ(run({{"filePath", ws_.path_of("damaged.json").string()}}).body,
            "Checkpoint file could not be read");
  // The huge file is one byte over kMaxCheckpointBytes, and the message gives both sizes.
  EXPECT_EQ(run({{"filePath", ws_.path_of("huge.json").string()}}).body,
            "Checkpoint is too large to read: the file holds 1073741825 bytes; checkpoints of up "
            "to 1073741824 bytes are read");
  EXPECT_EQ(run({{"filePath", checkpoint}, {"customDir", "rel"}}).body, kCustomDirNotAbsolute);
  EXPECT_TRUE(requests_.empty());

  // The reports folder cannot be made: a file stands in its place.
  velmora::testing::write_all(ws_.base() / "reports", "a file");
  EXPECT_EQ(run({{"filePath", checkpoint}}).body, "Reports folder not found");
  fs::remove(ws_.base() / "reports");

  // The rename fails (the target is a non-empty folder): its content stays, no temporary file.
  const fs::path blocked = ws_.base() / "out" / "blocked.csv";
  fs::create_directories(blocked);
  velmora::testing::write_all(blocked / "inside", "x");
  answer_ = blocked;
  const auto failed = run({{"filePath", checkpoint}});
  EXPECT_FALSE(failed.ok);
  // The rename's error comes through as an operating-system error text containing "os error".
  EXPECT_NE(failed.body.find("os error"), std::string::npos) << failed.body;
  // "out" holds only the blocked folder, so no temporary file stayed beside it.
  EXPECT_EQ(files_in(ws_.base() / "out"), std::set<std::string>{"blocked.csv"});
  EXPECT_EQ(velmora::testing::read_all(blocked / "inside"), "x");
}

TEST(CsvExportWithoutDialog, IsRefusedRatherThanAnsweredAsCancelled) {
  CheckpointWorkspace ws;
  ws.save(session_frame("nd", 1, 1), "nd");
  // The last argument gives no save dialog at all, which must be an error rather than the null
  // answer a cancel produces.
  const auto r =
      export_trades_csv(ws.path_of("nd.json").string(), std::nullopt, ws.workspace_fn(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No save dialog is available");
}

}  // namespace
}  // namespace velmora::checkpoints

namespace velmora::shell {
namespace {

// A save dialog that answers from another thread, as the desktop host does.
class ThreadedSavePicker : public host::FilePicker {
 public:
  // answer_ is what the dialog reports; an empty optional plays the user cancelling.
  explicit ThreadedSavePicker(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  // Joins the answering thread, so the callback never outlives the picker.
  ~ThreadedSavePicker() override {
    if (answering_.joinable()) answering_.join();
  }
  void pick_folder(const host::PickerRequest&, host::PickDone done) override { done({}); }
  void pick_file(const host::PickerRequest&, host::PickDone done) override { done({}); }
  // The request is recorded on the caller's thread before the answer is sent from a new thread.
  void save_file(const host::PickerRequest& request, host::PickDone done) override {
    seen = request;
    // done is moved into the thread and called there with the preset answer.
    answering_ = std::thread([this, done = std::move(done)] { done(answer_); });
  }
  bool has_save_dialog() const override { return true; }
  std::optional<host::PickerRequest> seen;

 private:
  std::optional<std::string> answer_;
  std::thread answering_;
};

TEST(CheckpointSaveDialog, AsksThePickerAndWaitsForItsAnswer) {
  velmora::testing::CheckpointWorkspace ws;
  const std::string target = (ws.base() / "chosen.csv").string();
  auto picker = std::make_shared<ThreadedSavePicker>(target);
  // checkpoint_services turns the picker into the save_dialog service the export uses.
  const CheckpointServices services = checkpoint_services(picker);
  ASSERT_TRUE(services.save_dialog);
  // The call returns the chosen path directly, so it must wait for the answer from the other
  // thread.
  const auto chosen = services.save_dialog({"CSV", {"csv"}, ws.base() / "reports", "a-1.csv"});
  EXPECT_EQ(chosen, std::filesystem::path(target));
  ASSERT_TRUE(picker->seen);
  // The request reaches the picker with the start folder as a string and one filter carrying the
  // name and extensions.
  EXPECT_EQ(picker->seen->start_folder, (ws.base() / "reports").string());
  EXPECT_EQ(picker->seen->proposed_name, "a-1.csv");
  ASSERT_EQ(picker->seen->filters.size(), 1u);
  EXPECT_EQ(picker->seen->filters[0].name, "CSV");
  EXPECT_EQ(picker->seen->filters[0].extensions, std::vector<std::string>{"csv"});

  // A picker that answers with nothing makes the dialog return no path.
  auto cancelling = std::make_shared<ThreadedSavePicker>(std::nullopt);
  EXPECT_EQ(checkpoint_services(cancelling).save_dialog({"CSV", {"csv"}, ws.base(), "x.csv"}),
            std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
