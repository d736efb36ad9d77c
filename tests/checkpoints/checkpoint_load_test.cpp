/*
 * Checks the loading side of checkpoints. It covers the order of validate_checkpoint_path's
 * refusals and its confinement to the checkpoints folder, the choice between a custom folder and
 * the workspace, and read_checkpoint_bytes' failure kinds. It also covers the forms
 * parse_replay_date accepts, load_checkpoint_by_name, and check_checkpoint_resume, which combines
 * these into a launch plan. Most cases are tables run in a loop under SCOPED_TRACE, each comparing
 * a single string: "ok" or the exact error text. The resume fixtures save frames into a per-test
 * CheckpointWorkspace and then resume one by name, so each case passes through saving, reading and
 * the resume checks.
 */
#include "checkpoints/checkpoint_load.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_dir.hpp"
#include "common/days.hpp"
#include "saved_checkpoints.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/session_params.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CheckpointWorkspace;
using velmora::testing::session_frame;

// Collapses a result to "ok" or its error text, so each table row compares one string.
std::string failure_of(const std::expected<fs::path, std::string>& r) {
  return r ? "ok" : r.error();
}

TEST(CheckpointPath, ChecksInOrderAndConfinesToTheFolder) {
  CheckpointWorkspace ws;
  const fs::path upper = ws.save(session_frame("p1"), "x");
  // An upper-case extension is accepted, as in the listing.
  fs::rename(upper, ws.path_of("x.JSON"));
  ws.save(session_frame("p2"), "bak");
  // The second file is renamed so its name ends in .bak. It must be refused for its extension even
  // though .json appears inside the name.
  fs::rename(ws.path_of("bak.json"), ws.path_of("x.json.bak"));
  fs::create_directories(ws.path_of("y.json"));
  // A file one level down, in a _trash subfolder, counts as outside. Only files sitting directly
  // in the checkpoints folder pass.
  fs::create_directories(ws.folder() / "_trash");
  ws.save(session_frame("p3"), "trashed");
  fs::rename(ws.path_of("trashed.json"), ws.folder() / "_trash" / "trashed.json");
  // Links: one to a file outside the folder, one inside to a sibling checkpoint.
  velmora::testing::write_all(ws.base() / "outside.json", "{}");
  // link-out leads out of the folder and must be refused. link-in stays inside and must be
  // accepted.
  fs::create_symlink(ws.base() / "outside.json", ws.path_of("link-out.json"));
  fs::create_symlink(ws.path_of("x.JSON"), ws.path_of("link-in.json"));

  struct Case {
    std::string path;
    std::string result;
  };
  // The cases show the checks in order. A missing path is refused before its extension or type is
  // looked at. A path is resolved through ".." and links before the folder check, so a detour back
  // into the folder passes.
  const Case cases[] = {
      {ws.path_of("x.JSON").string(), "ok"},
      {ws.path_of("x.json.bak").string(), "Checkpoint file must be a .json file"},
      {ws.path_of("y.json").string(), "Checkpoint is not a file"},
      {(ws.folder() / "_trash" / "trashed.json").string(),
       "Checkpoint is outside the checkpoints folder"},
      // A missing file is reported before the extension is looked at.
      {ws.path_of("missing.txt").string(), "Checkpoint not found"},
      {(ws.base() / "outside.json").string(), "Checkpoint is outside the checkpoints folder"},
      {ws.path_of("link-out.json").string(), "Checkpoint is outside the checkpoints folder"},
      {(ws.folder() / ".." / "checkpoints" / "x.JSON").string(), "ok"},
      {ws.path_of("link-in.json").string(), "ok"},
      {ws.path_of("x.JSON").string() + std::string(1, '\0') + "/y.json", "Checkpoint not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure_of(validate_checkpoint_path(c.path, std::nullopt, ws.workspace_fn())),
              c.result);
  }
  // The canonical path is answered: a link resolves to the file it names.
  EXPECT_EQ(*validate_checkpoint_path(ws.path_of("link-in.json").string(), "  ", ws.workspace_fn()),
            fs::canonical(ws.path_of("x.JSON")));
}

TEST(CheckpointPath, CustomFolderMustBeAbsoluteAndBlankMeansTheWorkspace) {
  CheckpointWorkspace ws;
  const fs::path file = ws.save(session_frame("c1"), "c1");
  // A workspace function that always fails. It shows when the workspace is, and is not, consulted.
  const auto unavailable = [] {
    return std::expected<std::string, std::string>(std::unexpected("no workspace here"));
  };
  struct Case {
    std::optional<std::string> custom_dir;
    WorkspaceDirFn workspace;
    std::string result;
  };
  // A custom folder is trimmed, and a blank one counts as none. Whenever a real custom folder is
  // given, the failing workspace function is never consulted. Without one, that function's error
  // text is passed through unchanged.
  const Case cases[] = {
      {std::nullopt, ws.workspace_fn(), "ok"},
      {"   ", ws.workspace_fn(), "ok"},
      {"  " + ws.base().string() + " ", unavailable, "ok"},
      {std::nullopt, unavailable, "no workspace here"},
      // Relative to the program's working folder, which the page knows nothing of.
      {"relative/dir", ws.workspace_fn(), std::string(kCustomDirNotAbsolute)},
      // Another base folder: the file is outside its checkpoints folder.
      {ws.folder().string(), ws.workspace_fn(), "Checkpoint folder not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom_dir.value_or("<none>"));
    EXPECT_EQ(failure_of(validate_checkpoint_path(file.string(), c.custom_dir, c.workspace)),
              c.result);
  }
}

TEST(CheckpointRead, TellsAMissingFileFromOtherFailures) {
  CheckpointWorkspace ws;
  // A missing file yields a read error whose text is distinct from other failures.
  const auto missing = read_checkpoint_bytes(ws.path_of("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(checkpoint_read_failure_text(missing.error()), "Checkpoint not found");

  // A directory is refused as not a regular file, not treated as missing.
  const auto folder = read_checkpoint_bytes(ws.folder());
  ASSERT_FALSE(folder);
  EXPECT_EQ(checkpoint_read_failure_text(folder.error()),
            "Checkpoint could not be read: not a regular file");

  // make_huge writes one byte over the read limit. The error carries the TooLarge kind, and both
  // sizes appear in the text.
  const auto huge = read_checkpoint_bytes(ws.make_huge("huge.json"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, CheckpointReadErrorKind::TooLarge);
  EXPECT_EQ(checkpoint_read_failure_text(huge.error()),
            "Checkpoint is too large to read: the file holds 1073741825 bytes; checkpoints of up "
            "to 1073741824 bytes are read");
}

TEST(ReplayDate, ReadsTheThreeFormsInUtc) {
  constexpr std::int64_t kMarch1 = 19783 * common::kMsPerDay;  // 2024-03-01
  struct Case {
    std::string text;
    bool start_of_day;
    std::optional<std::int64_t> ms;
  };
  // A date alone takes its first millisecond when start_of_day is true, and its last when false.
  // With a time given, start_of_day has no effect: both 12:30 forms give the same value. Dots, a
  // space or "T" are accepted as separators. Slashes, seconds, a 24:00 hour, a day past the
  // month's end and empty text are refused with one shared message.
  const Case cases[] = {
      {"2024.03.01", true, kMarch1},
      {" 2024-03-01 ", false, kMarch1 + common::kMsPerDay - 1},
      {"2024-03-01 12:30", true, kMarch1 + 12 * 3'600'000 + 30 * 60'000},
      {"2024-03-01T12:30", false, kMarch1 + 12 * 3'600'000 + 30 * 60'000},
      {"1969-12-31", true, -common::kMsPerDay},
      {"03/01/2024", true, std::nullopt},
      {"2024-02-30", true, std::nullopt},
      {"2024-03-01 24:00", true, std::nullopt},
      {"2024-03-01 12:30:15", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_replay_date(c.text, c.start_of_day);
    if (c.ms) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.ms);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "invalid date '" + c.text + "': expected YYYY-MM-DD or YYYY-MM-DD HH:MM");
    }
  }
}

TEST(CheckpointByName, LoadsByNameAndRefusesWhatCannotBeResumed) {
  CheckpointWorkspace ws;
  domain::StateFrame lower = session_frame("n1");
  lower.symbol = "eurusd";
  ws.save(lower, "run1");
  domain::StateFrame gbp = session_frame("n2");
  gbp.symbol = " GBPUSD ";
  ws.save(gbp, "gbp");
  domain::StateFrame any = session_frame("n3");
  any.symbol = "";
  ws.save(any, "anysym");
  ws.save_damaged("broken");
  ws.save_newer("newer");
  ws.make_huge("huge.json");
  velmora::testing::write_all(ws.base() / "secret.json",
                              domain::write_state_frame_pretty(session_frame("o")));
  fs::create_symlink(ws.base() / "secret.json", ws.path_of("escape.json"));

  struct Case {
    std::string name;
    std::string symbol;
    std::string result;  // "ok:<session id>" or the failure
  };
  // Names are trimmed, and a trailing lower-case .json is dropped, but .JSON stays part of the
  // name and is not found. Separators, "..", a drive-style colon and a blank name are refused
  // before any file is read.
  const Case cases[] = {
      {"  run1  ", "EURUSD", "ok:n1"},
      {"run1.json", "EURUSD", "ok:n1"},
      {"anysym", "XAUUSD", "ok:n3"},
      {"run1.JSON", "EURUSD",
       "Checkpoint 'run1.JSON' was not found. It may have been moved or deleted."},
      {"..", "EURUSD", "Invalid checkpoint name."},
      {"a/b", "EURUSD", "Invalid checkpoint name."},
      {"a\\b", "EURUSD", "Invalid checkpoint name."},
      {"C:x", "EURUSD", "Invalid checkpoint name."},
      {"   ", "EURUSD", "Invalid checkpoint name."},
      {"gbp", " eurusd ", "Checkpoint 'gbp' was saved on GBPUSD; the launch symbol is eurusd."},
      {"broken", "EURUSD",
       "Checkpoint 'broken' is damaged or was saved by an incompatible version."},
      {"newer", "EURUSD",
       "Written by a newer version of Zelk (checkpoint schema 2; this build reads up to 1)."},
      {"huge", "EURUSD",
       "Checkpoint 'huge' could not be read: the file holds 1073741825 bytes; checkpoints of up "
       "to 1073741824 bytes are read."},
      {"escape", "EURUSD", "Checkpoint 'escape' was not found. It may have been moved or deleted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = load_checkpoint_by_name(ws.folder(), c.name, c.symbol);
    EXPECT_EQ(r ? "ok:" + r->persistent_session_id : r.error(), c.result);
  }
}

// Milliseconds at the start of the fixtures' replay day, computed from its day number.
constexpr std::int64_t kJan5 = common::days_from_civil(2024, 1, 5) * common::kMsPerDay;

class ResumeCheck : public ::testing::Test {
 protected:
  // A one-day window, with a padded, lower-case symbol that the checks must normalise.
  ResumeRequest request() const {
    ResumeRequest r;
    r.symbol = " eurusd ";
    r.start_date = "2024-01-05";
    r.end_date = "2024-01-05";
    return r;
  }
  // Runs the full resume check against the fixture workspace and reduces the result to "ok" or the
  // error text.
  std::string check(const ResumeRequest& r) const {
    const auto plan = check_checkpoint_resume(r, ws_.workspace_fn());
    return plan ? "ok" : plan.error();
  }
  // A checkpoint saved at noon of the requested day.
  static domain::StateFrame saved_frame(std::string id, std::uint64_t revision = 1,
                                        std::size_t deals = 0) {
    // Setting the clock to noon keeps it well inside the one-day window of request().
    domain::StateFrame f = session_frame(std::move(id), revision, deals);
    f.session_start_msc = kJan5;
    f.sim_time_msc = kJan5 + 12 * 3'600'000;
    return f;
  }
  // A challenge with just an id, version 1 and a status. It lets a test pick a rule set id that no
  // longer exists.
  domain::StateFrame challenge_frame(const std::string& rule_set, domain::ChallengeStatus status) {
    domain::StateFrame f = saved_frame("ch");
    f.challenge = domain::ChallengeState{};
    f.challenge->rule_set_id = rule_set;
    f.challenge->rule_set_version = 1;
    f.challenge->status = status;
    return f;
  }

  CheckpointWorkspace ws_;
};

TEST_F(ResumeCheck, BuildsThePlanOfAFreshAndOfAResumedSession) {
  ResumeRequest fresh = request();
  fresh.starting_balance = 5000;
  fresh.leverage = 50;
  fresh.preload_days = 3;
  const auto plan = check_checkpoint_resume(fresh, ws_.workspace_fn());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->start_msc, common::days_from_civil(2024, 1, 5) * common::kMsPerDay);
  // The end date is inclusive: the plan ends at the last millisecond of that day.
  EXPECT_EQ(plan->end_msc, plan->start_msc + common::kMsPerDay - 1);
  // The padded, lower-case request symbol becomes upper case and trimmed in the plan.
  EXPECT_EQ(plan->symbol, "EURUSD");
  EXPECT_EQ(plan->starting_balance, 5000);
  EXPECT_EQ(plan->leverage, 50u);
  EXPECT_EQ(plan->preload_days, 3);
  // Without resume_checkpoint, the plan carries no frame. Without challenge_id, it carries no
  // challenge.
  EXPECT_FALSE(plan->resume_frame);
  EXPECT_FALSE(plan->challenge);

  ws_.save(saved_frame("resumed", 4, 2), "mine");
  ResumeRequest resumed = request();
  resumed.resume_checkpoint = " mine ";
  resumed.starting_balance = 0;  // ignored: the checkpoint brings its own account
  const auto resumed_plan = check_checkpoint_resume(resumed, ws_.workspace_fn());
  ASSERT_TRUE(resumed_plan) << resumed_plan.error();
  ASSERT_TRUE(resumed_plan->resume_frame);
  EXPECT_EQ(resumed_plan->resume_frame->persistent_session_id, "resumed");

  ResumeRequest challenge = request();
  challenge.start_date = "2024-01-01";
  challenge.end_date = "2024-03-01";
  challenge.challenge_id = " ftmo_style_2step_100k ";
  const auto challenge_plan = check_checkpoint_resume(challenge, ws_.workspace_fn());
  ASSERT_TRUE(challenge_plan) << challenge_plan.error();
  ASSERT_TRUE(challenge_plan->challenge);
  // The rule set is looked up by its trimmed id. Its balance of 100000 is set in the plan, while
  // challenge_id is kept exactly as requested, padding included.
  EXPECT_EQ(challenge_plan->challenge->rule_set_id, "ftmo_style_2step_100k");
  EXPECT_EQ(challenge_plan->challenge_balance, 100000);
  EXPECT_EQ(challenge_plan->challenge_id, " ftmo_style_2step_100k ");
}

TEST_F(ResumeCheck, RefusesInTheFixedOrder) {
  ws_.save(saved_frame("resumed"), "mine");
  ws_.save_newer("newer");
  ws_.save(challenge_frame("retired_rule_set", domain::ChallengeStatus::Active), "active-gone");
  ws_.save(challenge_frame("retired_rule_set", domain::ChallengeStatus::Passed), "passed-gone");
  const std::string long_symbol(33, 'a');

  struct Case {
    const char* what;
    std::function<void(ResumeRequest&)> edit;
    std::string result;
  };
  // Each row breaks one rule on top of a valid request; the first rule broken decides the answer.
  // The order is: dates, date order, empty symbol, the checkpoint's own checks, an unknown
  // challenge, the challenge-with-resume conflict, the retired rule set, symbol length, and
  // finally the session parameters.
  const Case cases[] = {
      {"bad start", [](ResumeRequest& r) { r.start_date = "03/01/2024"; },
       "invalid date '03/01/2024': expected YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"end before start",
       [](ResumeRequest& r) {
         r.start_date = "2024-01-06";
         // The symbol is also emptied here to show that the date order is checked before the
         // symbol.
         r.symbol = "";
       },
       "end_date 2024-01-05 must be after start_date 2024-01-06"},
      {"empty symbol", [](ResumeRequest& r) { r.symbol = "  "; }, "symbol must not be empty"},
      {"newer checkpoint", [](ResumeRequest& r) { r.resume_checkpoint = "newer"; },
       "Written by a newer version of Zelk (checkpoint schema 2; this build reads up to 1)."},
      {"unknown challenge before the resume conflict",
       [](ResumeRequest& r) {
         r.resume_checkpoint = "mine";
         r.challenge_id = "nope";
       },
       "Unknown challenge rule set."},
      {"challenge with a resumed checkpoint",
       [](ResumeRequest& r) {
         r.resume_checkpoint = "mine";
         r.challenge_id = "ftmo_style_2step_100k";
       },
       "A challenge starts a fresh session. Choose None to resume this checkpoint."},
      {"active challenge of a retired rule set",
       [](ResumeRequest& r) { r.resume_checkpoint = "active-gone"; },
       "This checkpoint's challenge cannot be resumed in this build: its rule set is no longer "
       "available."},
      {"passed challenge of a retired rule set",
       [](ResumeRequest& r) { r.resume_checkpoint = "passed-gone"; }, "ok"},
      {"long symbol after the checkpoint checks",
       [&](ResumeRequest& r) { r.symbol = " " + long_symbol + " "; },
       "symbol '" + long_symbol + "' is too long"},
      {"long symbol with a refused checkpoint",
       [&](ResumeRequest& r) {
         r.symbol = long_symbol;
         r.resume_checkpoint = "missing";
       },
       "Checkpoint 'missing' was not found. It may have been moved or deleted."},
      {"session parameters", [](ResumeRequest& r) { r.leverage = 0; },
       "Session launch blocked: " +
           zelk::core::validate_session_params(std::nullopt, 0, std::nullopt).error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResumeRequest r = request();
    c.edit(r);
    EXPECT_EQ(check(r), c.result);
  }
}

// An open position and a pending order on EURUSD, as the order checks let them through.
domain::VirtualPosition open_position(std::uint64_t ticket, double volume = 0.1,
                                      double open_price = 1.1) {
  // A tenth of a lot at a positive price, an hour into the replay day, with a stop below the open
  // price. The defaults are meant to pass every position check.
  domain::VirtualPosition p;
  p.ticket = ticket;
  p.symbol = "EURUSD";
  p.volume = volume;
  p.open_price = open_price;
  p.open_time_msc = kJan5 + 3'600'000;
  // The seconds field is derived from the milliseconds, so the two times agree.
  p.open_time = static_cast<std::uint32_t>(p.open_time_msc / 1000);
  p.sl = 1.09;
  return p;
}

domain::VirtualPendingOrder pending_order(std::uint64_t ticket, double volume = 0.05,
                                          double trigger = 1.09) {
  // A limit order with defaults that pass every order check, created at the same time as the
  // helper position.
  domain::VirtualPendingOrder o;
  o.ticket = ticket;
  o.symbol = "EURUSD";
  o.kind = domain::PendingKind::Limit;
  o.volume = volume;
  o.trigger_price = trigger;
  o.created_time_msc = kJan5 + 3'600'000;
  return o;
}

struct EditCase {
  const char* what;
  std::function<void(domain::StateFrame&)> edit;
  std::string result;  // "NAME" stands for the checkpoint's name
};

// Saves the frame of each case, edited, under a name of its own and checks it as the launch does.
class EditedResumeCheck : public ResumeCheck {
 protected:
  // Saves each case under a fresh name (rows1, rows2, …) in the shared workspace, so no case
  // overwrites another's file. It then resumes that name with the standard request.
  void expect_results(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string name = "rows" + std::to_string(++saved_);
      domain::StateFrame f = saved_frame(name);
      c.edit(f);
      ws_.save(f, name);
      ResumeRequest r = request();
      r.resume_checkpoint = name;
      std::string expected = c.result;
      // Only the first "NAME" is replaced, which is enough because each expected message names the
      // checkpoint once.
      if (const auto at = expected.find("NAME"); at != std::string::npos) {
        expected.replace(at, 4, name);
      }
      EXPECT_EQ(check(r), expected);
    }
  }

 private:
  int saved_ = 0;
};

// A hand-edited checkpoint must hold what a launch could have produced: its clock inside the
// window that replays it, the starting balance and leverage within the launch limits, amounts
// the account arithmetic can carry.
TEST_F(EditedResumeCheck, RefusesACheckpointNoLaunchCouldHaveProduced) {
  const std::string window = "2024-01-05 00:00 to 2024-01-05 23:59";
  const std::string limits =
      "Checkpoint 'NAME' cannot be resumed: its starting balance or leverage lies outside the "
      "launch limits ($1 to $10,000,000, 1:1 to 1:1000).";
  const std::string amounts =
      "Checkpoint 'NAME' cannot be resumed: its account holds amounts no session can reach.";
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EditCase> cases = {
      {"as saved", [](domain::StateFrame&) {}, "ok"},
      {"clock at the window's first millisecond", [](auto& f) { f.sim_time_msc = kJan5; }, "ok"},
      {"clock at its last", [](auto& f) { f.sim_time_msc = kJan5 + common::kMsPerDay - 1; }, "ok"},
      {"clock at the i64 maximum",
       [](auto& f) { f.sim_time_msc = std::numeric_limits<std::int64_t>::max(); },
       "Checkpoint 'NAME' was saved at " +
           common::format_date(common::day_of_ms(std::numeric_limits<std::int64_t>::max())) +
           " 07:12 UTC, outside the replay window " + window +
           ". Choose a window that contains it."},
      {"clock a minute before the window", [](auto& f) { f.sim_time_msc = kJan5 - 60'000; },
       "Checkpoint 'NAME' was saved at 2024-01-04 23:59 UTC, outside the replay window " + window +
           ". Choose a window that contains it."},
      {"clock the day after", [](auto& f) { f.sim_time_msc = kJan5 + common::kMsPerDay; },
       "Checkpoint 'NAME' was saved at 2024-01-06 00:00 UTC, outside the replay window " + window +
           ". Choose a window that contains it."},
      {"starting balance 1e308", [](auto& f) { f.account.initial_balance = 1e308; }, limits},
      {"starting balance 0", [](auto& f) { f.account.initial_balance = 0; }, limits},
      {"starting balance NaN", [&](auto& f) { f.account.initial_balance = kNaN; }, limits},
      {"leverage at the u32 maximum", [](auto& f) { f.account.leverage = 4'294'967'295u; }, limits},
      {"leverage 0", [](auto& f) { f.account.leverage = 0; }, limits},
      {"leverage at the limit", [](auto& f) { f.account.leverage = 1'000; }, "ok"},
      {"balance 1e308", [](auto& f) { f.account.balance = 1e308; }, amounts},
      {"equity NaN", [&](auto& f) { f.account.equity = kNaN; }, amounts},
      {"a large but reachable balance", [](auto& f) { f.account.balance = 2.5e9; }, "ok"},
  };
  expect_results(cases);
}

// A position or pending order the instrument's order checks would never have let through (a
// volume outside EURUSD's 0.01 to 100 lots or off its 0.01 step, a price that is not positive)
// would trade on at that size: a close of 1e300 lots books a balance no account can hold.
TEST_F(EditedResumeCheck, RefusesPositionsAndOrdersTheInstrumentCouldNotHaveTaken) {
  // The volume is printed with plain stream formatting, so 1e300 shows as "1e+300" and NaN as
  // "nan".
  const auto volume_text = [](const char* row, std::uint64_t ticket, const char* volume) {
    return "Checkpoint 'NAME' cannot be resumed: " + std::string(row) + " " +
           std::to_string(ticket) + " holds " + volume +
           " lots, which EURUSD does not trade (0.01 to 100 lots in steps of 0.01).";
  };
  const auto price_text = [](const char* what, const char* row, std::uint64_t ticket) {
    return "Checkpoint 'NAME' cannot be resumed: the " + std::string(what) + " of " + row + " " +
           std::to_string(ticket) + " is not a positive price.";
  };
  const auto with_position = [](domain::VirtualPosition p) {
    return [p](domain::StateFrame& f) {
      // A valid first position comes before the one under test, which shows that every row is
      // checked, not just the first. The counter is set above both tickets.
      f.positions = {open_position(2'000'001), p};
      f.next_ticket_seq = 2'000'100;
    };
  };
  const auto with_order = [](domain::VirtualPendingOrder o) {
    return [o](domain::StateFrame& f) {
      f.pending_orders = {pending_order(2'000'001), o};
      f.next_ticket_seq = 2'000'100;
    };
  };
  const std::vector<EditCase> cases = {
      {"a position and an order as traded",
       [](domain::StateFrame& f) {
         f.positions = {open_position(2'000'001)};
         f.pending_orders = {pending_order(2'000'002)};
       },
       "ok"},
      {"the smallest volume", with_position(open_position(2'000'002, 0.01)), "ok"},
      {"the largest volume", with_position(open_position(2'000'002, 100)), "ok"},
      // 0.07 / 0.01 is 7.000000000000001 in binary: still on the step, as for a new order.
      {"a decimal step", with_position(open_position(2'000'002, 0.07)), "ok"},
      {"1e300 lots", with_position(open_position(2'000'002, 1e300)),
       volume_text("position", 2'000'002, "1e+300")},
      {"a negative volume", with_position(open_position(2'000'002, -0.1)),
       volume_text("position", 2'000'002, "-0.1")},
      {"no volume", with_position(open_position(2'000'002, 0)),
       volume_text("position", 2'000'002, "0")},
      {"a volume that is not a number",
       with_position(open_position(2'000'002, std::numeric_limits<double>::quiet_NaN())),
       volume_text("position", 2'000'002, "nan")},
      {"off the step", with_position(open_position(2'000'002, 0.035)),
       volume_text("position", 2'000'002, "0.035")},
      {"a step above the largest", with_position(open_position(2'000'002, 100.01)),
       volume_text("position", 2'000'002, "100.01")},
      {"an open price of 0", with_position(open_position(2'000'002, 0.1, 0)),
       price_text("open price", "position", 2'000'002)},
      {"a negative open price", with_position(open_position(2'000'002, 0.1, -1.1)),
       price_text("open price", "position", 2'000'002)},
      {"an infinite open price",
       with_position(open_position(2'000'002, 0.1, std::numeric_limits<double>::infinity())),
       price_text("open price", "position", 2'000'002)},
      {"an order below the smallest volume", with_order(pending_order(2'000'002, 0.005)),
       volume_text("pending order", 2'000'002, "0.005")},
      {"an order off the step", with_order(pending_order(2'000'002, 1.234)),
       volume_text("pending order", 2'000'002, "1.234")},
      {"a trigger of 0", with_order(pending_order(2'000'002, 0.05, 0)),
       price_text("trigger price", "pending order", 2'000'002)},
      {"a negative trigger", with_order(pending_order(2'000'002, 0.05, -1.09)),
       price_text("trigger price", "pending order", 2'000'002)},
  };
  expect_results(cases);
}

// The session hands out tickets above every ticket of the checkpoint and its saved counter, up to
// the largest ticket an account hands out (2^53, which the windows read exactly), and each open
// position and pending order may need one more for its closing deal. Tickets past that largest
// one, or so near it that those closes would share a ticket, are refused; one ticket spare for
// each close is enough.
TEST_F(EditedResumeCheck, RefusesTicketsThatLeaveNoRoomForTheCloses) {
  constexpr std::uint64_t kLast = zelk::core::kLastTicket;  // 9007199254740992
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // A ticket above kLast is named in the message, along with the limit.
  const auto past = [](std::uint64_t ticket) {
    return "Checkpoint 'NAME' cannot be resumed: it holds ticket " + std::to_string(ticket) +
           ", above the largest ticket a session hands out (9007199254740992).";
  };
  // left is the count of tickets from one above the highest ticket or counter, up to kLast. closes
  // is the count of open positions plus pending orders. A resume needs left ≥ closes.
  const auto too_few = [](int left, int closes) {
    return "Checkpoint 'NAME' cannot be resumed: its tickets leave " + std::to_string(left) +
           " unused, too few to close its " + std::to_string(closes) +
           " open positions and pending orders under tickets of their own.";
  };
  // Replaces the second of two deals' tickets, so a deal alone can set the highest ticket in use.
  const auto with_deal_ticket = [](std::uint64_t ticket) {
    return [ticket](domain::StateFrame& f) {
      auto deals = velmora::testing::deals_of(2);
      deals[1].ticket = ticket;
      velmora::testing::set_deals(f, std::move(deals));
    };
  };
  const std::vector<EditCase> cases = {
      {"a position at the u64 maximum", [&](auto& f) { f.positions = {open_position(kU64Max)}; },
       past(kU64Max)},
      {"a pending order just past the largest ticket",
       [&](auto& f) { f.pending_orders = {pending_order(kLast + 1)}; }, past(kLast + 1)},
      {"a deal just past the largest ticket", with_deal_ticket(kLast + 1), past(kLast + 1)},
      {"a position at the largest ticket", [&](auto& f) { f.positions = {open_position(kLast)}; },
       too_few(0, 1)},
      {"two positions, one ticket left",
       [&](auto& f) {
         // Tickets kLast-2 and kLast-1 leave only kLast unused, so 1 is left for 2 closes.
         f.positions = {open_position(kLast - 2), open_position(kLast - 1)};
       },
       too_few(1, 2)},
      {"two positions, two tickets left",
       [&](auto& f) {
         // Tickets kLast-3 and kLast-2 leave kLast-1 and kLast unused: 2 left for 2 closes, which
         // is enough.
         f.positions = {open_position(kLast - 3), open_position(kLast - 2)};
       },
       "ok"},
      {"a position and an order, a deal above them, one ticket left",
       [&](auto& f) {
         f.positions = {open_position(kLast - 5)};
         f.pending_orders = {pending_order(kLast - 4)};
         // The deal at kLast-1 sits above both rows, so only kLast is left for their 2 closes.
         with_deal_ticket(kLast - 1)(f);
       },
       too_few(1, 2)},
      {"the counter at the largest ticket, two positions",
       [&](auto& f) {
         f.positions = {open_position(2'000'001), open_position(2'000'002)};
         // A counter at kLast still offers kLast itself: 1 left for 2 closes. A counter at the u64
         // maximum offers nothing.
         f.next_ticket_seq = kLast;
       },
       too_few(1, 2)},
      {"the counter at the u64 maximum, a position",
       [&](auto& f) {
         f.positions = {open_position(2'000'001)};
         f.next_ticket_seq = kU64Max;
       },
       too_few(0, 1)},
      {"the counter two below the largest ticket, a position and an order",
       [&](auto& f) {
         f.positions = {open_position(2'000'001)};
         f.pending_orders = {pending_order(2'000'002)};
         // A counter at kLast-1 offers kLast-1 and kLast: 2 left for 2 closes.
         f.next_ticket_seq = kLast - 1;
       },
       "ok"},
      {"the counter past the largest ticket, nothing open",
       [&](auto& f) { f.next_ticket_seq = kU64Max; }, "ok"},
      {"a deal at the largest ticket, nothing open", with_deal_ticket(kLast), "ok"},
  };
  expect_results(cases);
}

TEST_F(ResumeCheck, WithoutAWorkspaceLooksInTheCurrentFolder) {
  const fs::path old_cwd = fs::current_path();
  // The current folder is switched to the base, so a failed workspace lookup finds the checkpoint
  // relative to it.
  fs::current_path(ws_.base());
  ws_.save(saved_frame("cwd"), "here");
  ResumeRequest r = request();
  r.resume_checkpoint = "here";
  const auto plan = check_checkpoint_resume(
      r, [] { return std::expected<std::string, std::string>(std::unexpected("gone")); });
  // The old folder is restored before the assertions. A failing ASSERT would otherwise return
  // early and leave the process in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->resume_frame->persistent_session_id, "cwd");
}

}  // namespace
}  // namespace velmora::checkpoints
