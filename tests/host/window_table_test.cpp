/*
 * Tests WindowTable over a fake window that supplies only a label. check_new() decides whether a
 * label may be added: it must be non-empty and not already used, compared exactly. labels() and
 * take_all() return entries in sorted label order. remove() drops an entry only when it is the
 * same object as the one stored, so a stale window cannot evict a newer one with its label.
 */
#include "host/window_table.hpp"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

// The table asks the stored type for nothing but label(), which returns a reference to the label
// string.
struct FakeWindow {
  std::string name;
  const std::string& label() const { return name; }
};

std::shared_ptr<FakeWindow> window(std::string label) {
  return std::make_shared<FakeWindow>(FakeWindow{std::move(label)});
}

TEST(WindowTable, NewLabelsMustBeNonEmptyAndUnusedExactly) {
  WindowTable<FakeWindow> table;
  table.add(window("main"));
  const struct {
    std::string label;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"", "a window needs a label"},
      {"main", "a window labelled main already exists"},
      {"Main", ""},  // labels are case-sensitive
      {"main ", ""},
      {"chart", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<> free = table.check_new(c.label);
    // check_new returns a Result<> that is truthy when the label is free and carries the error
    // text otherwise; an empty expected failure means the label is accepted.
    EXPECT_EQ(free ? std::string() : free.error(), c.failure);
  }
}

TEST(WindowTable, FindsAndListsByExactLabelInSortedOrder) {
  WindowTable<FakeWindow> table;
  const auto main = window("main");
  table.add(window("controller"));
  table.add(main);
  table.add(window("chart"));
  // The windows were added as controller, main, chart, yet they are listed sorted by label.
  EXPECT_EQ(table.labels(), (std::vector<std::string>{"chart", "controller", "main"}));
  EXPECT_EQ(table.find("main"), main);
  EXPECT_EQ(table.find("MAIN"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(WindowTable, AStaleWindowLeavesTheNewerOneOfItsLabel) {
  WindowTable<FakeWindow> table;
  const auto old_main = window("main");
  table.add(old_main);
  table.remove(old_main);
  EXPECT_EQ(table.find("main"), nullptr);
  table.remove(old_main);  // removed twice: nothing happens

  const auto new_main = window("main");
  table.add(new_main);
  // The stale pointer shares the label "main" but is not the stored object, so the newer window
  // stays.
  table.remove(old_main);  // the old window's late destruction
  EXPECT_EQ(table.find("main"), new_main);
}

TEST(WindowTable, TakeAllEmptiesTheTable) {
  WindowTable<FakeWindow> table;
  table.add(window("main"));
  table.add(window("chart"));
  const auto taken = table.take_all();
  ASSERT_EQ(taken.size(), 2u);
  // take_all returns chart before main, in label order rather than insertion order, and leaves
  // nothing behind.
  EXPECT_EQ(taken[0]->label(), "chart");
  EXPECT_EQ(taken[1]->label(), "main");
  EXPECT_TRUE(table.labels().empty());
  EXPECT_EQ(table.find("main"), nullptr);
}

}  // namespace
}  // namespace velmora::host
