// Whole argument sets read as records: the getters' rules and failure texts, member by member
// in table order.
#include "shell/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {
namespace {

// One member for each kind of rule: required, optional, defaulted, and an optional list.
struct ExportArgs {
  std::string file_path;
  std::optional<std::uint32_t> years;
  std::uint32_t limit = 7;
  std::vector<std::string> tags;
};

// Table order counts: read checks members in this order and reports only the first one that fails.
constexpr auto describe(std::type_identity<ExportArgs>) {
  using R = ExportArgs;
  return json::record<R>("ExportArgs", json::member("filePath", &R::file_path),
                         json::member("years", &R::years, json::kOptional),
                         json::member("limit", &R::limit, json::kDefault),
                         json::member("tags", &R::tags, json::kOptional));
}

// Gives the failure text, or a marker when reading succeeds, so each table case can be checked
// with one comparison.
std::string read_error(const Payload& payload) {
  const auto r = CommandArgs("export_x", payload).read<ExportArgs>();
  return r ? std::string("<no error>") : r.error();
}

TEST(CommandArgsRecord, ReadsEveryMemberByItsKey) {
  // Key order in the payload does not matter, and the unknown key is ignored instead of failing
  // the read.
  const auto r = CommandArgs("export_x", Payload(Json{{"tags", {"a", "b"}},
                                                      {"filePath", "/tmp/f.zelk"},
                                                      {"years", 3},
                                                      {"limit", 2},
                                                      {"unknown", {1, 2}}}))
                     .read<ExportArgs>();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_path, "/tmp/f.zelk");
  EXPECT_EQ(r->years, 3u);
  EXPECT_EQ(r->limit, 2u);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));

  // Members that are not required keep their initial values when missing or null.
  for (const Json& payload :
       {Json{{"filePath", "f"}}, Json{{"filePath", "f"}, {"years", nullptr}, {"limit", nullptr}}}) {
    const auto bare = CommandArgs("export_x", Payload(payload)).read<ExportArgs>();
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->years, std::nullopt);
    EXPECT_EQ(bare->limit, 7u);
    EXPECT_TRUE(bare->tags.empty());
  }
}

// A payload that is not an object, such as an array or bytes, is treated as lacking every key, so
// the first required member is reported.
TEST(CommandArgsRecord, FailsWithTheFirstFailingMemberInTableOrder) {
  const struct {
    Payload payload;
    const char* error;
  } cases[] = {
      {Json::object(), "command export_x missing required key filePath"},
      {Json::array({"f"}), "command export_x missing required key filePath"},
      {Json{{"years", 1}}, "command export_x missing required key filePath"},
      // A required member given as null is a value of the wrong type.
      {Json{{"filePath", nullptr}},
       "invalid args `filePath` for command `export_x`: invalid type: null, expected a string"},
      {Json{{"filePath", 5}, {"years", -1}},
       "invalid args `filePath` for command `export_x`: invalid type: integer `5`, expected a "
       "string"},
      {Json{{"filePath", "f"}, {"years", -1}, {"limit", 1.5}},
       "invalid args `years` for command `export_x`: invalid value: integer `-1`, expected u32"},
      {Json{{"filePath", "f"}, {"limit", 4294967296ull}},
       "invalid args `limit` for command `export_x`: invalid value: integer `4294967296`, "
       "expected u32"},
      {Json{{"filePath", "f"}, {"tags", {"a", 1}}},
       "invalid args `tags` for command `export_x`: invalid type: integer `1`, expected a string"},
      // Found texts are named as every record reader names them.
      {Json{{"filePath", "f"}, {"years", "a\tb\x01"}},
       "invalid args `years` for command `export_x`: invalid type: string \"a\\tb\\u{1}\", "
       "expected u32"},
      {Bytes{1, 2},
       "command export_x expected a value for key filePath but the IPC call used a bytes "
       "payload"},
  };
  // The expected text is streamed as well, so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.payload), c.error) << c.error;
}

}  // namespace
}  // namespace velmora::shell
