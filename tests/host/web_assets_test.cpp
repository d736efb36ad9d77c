// The embedded web build: the table holds the three pages, every file a page refers to is in
// it under the exact path the browser will ask for, and the pages load through the bridge.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "host/assets.hpp"
#include "host/bridge.hpp"
#include "tests/host/bridge_client.hpp"

namespace velmora::host {
namespace {

// A linear scan that matches the path exactly; returns nullptr when no entry has that path.
const Asset* find(std::string_view path) {
  for (const Asset& asset : web_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

constexpr const char* kPages[] = {"/ui/index.html", "/ui/controller.html", "/ui/chart.html"};

TEST(WebAssets, TableHoldsThePagesAndTypedAssetsUnderUniqueAbsolutePaths) {
  std::set<std::string_view> paths;
  for (const Asset& asset : web_assets()) {
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    // insert() returns false as .second for a path already seen, so each duplicate fails once with
    // its path.
    EXPECT_TRUE(paths.insert(asset.path).second) << "twice: " << asset.path;
    EXPECT_FALSE(asset.bytes.empty()) << asset.path;
    // Only .js and .css files have a fixed type checked here; the three pages are checked against
    // text/html below.
    if (asset.path.ends_with(".js")) {
      EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8");
    }
    if (asset.path.ends_with(".css")) {
      EXPECT_EQ(asset.mime, "text/css; charset=utf-8");
    }
    EXPECT_FALSE(asset.path.ends_with(".map")) << "no source maps in the program";
  }
  for (const char* page : kPages) {
    const Asset* asset = find(page);
    ASSERT_NE(asset, nullptr) << page;
    EXPECT_EQ(asset->mime, "text/html; charset=utf-8");
  }
}

TEST(WebAssets, PagesReferToTableEntriesRelativelyAndCarryNoInlineScript) {
  // Relative references keep the token prefix of the page's address.
  std::regex reference(R"re((?:src|href)="([^"]*)")re");
  // Group 1 is the script tag's attributes and group 2 is its body. The lazy match stops at the
  // first closing tag, so each script is checked on its own.
  std::regex script_tag(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re");
  for (const char* page : kPages) {
    std::string html(find(page)->bytes);
    int references = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1];
      // ASSERT stops this test at the first reference that does not start with ../.
      ASSERT_TRUE(target.starts_with("../")) << page << " refers to " << target;
      // substr(2) drops the two dots and keeps the slash, so ../x is looked up as /x.
      EXPECT_NE(find(target.substr(2)), nullptr) << page << " refers to " << target;
      ++references;
    }
    // A page with no references at all would pass the loop above trivially, so at least one is
    // required.
    EXPECT_GT(references, 0) << page;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
         it != std::sregex_iterator(); ++it) {
      // Each script must name a src attribute and have an empty body.
      EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << page << ": inline script";
      EXPECT_TRUE((*it)[2].str().empty()) << page << ": inline script";
    }
  }
}

TEST(WebAssets, WorkstationPageAndItsScriptLoadThroughTheBridge) {
  BridgeOptions options;
  options.assets = web_assets();
  auto bridge = Bridge::start(std::move(options));
  ASSERT_TRUE(bridge) << bridge.error();
  std::string url = (*bridge)->page_url("main", "ui/index.html");
  // Taking off the origin leaves the path the browser would request, including the token prefix.
  std::string target = url.substr((*bridge)->origin().size());
  auto page = testing::get((*bridge)->port(), target);
  ASSERT_EQ(page.result(), testing::http::status::ok);
  // The page is served with the bridge's own Content-Security-Policy header.
  EXPECT_EQ(page["Content-Security-Policy"], (*bridge)->content_security_policy());

  std::smatch script;
  ASSERT_TRUE(std::regex_search(page.body(), script, std::regex(R"re(src="\.\./([^"]+)")re")));
  // The script is requested under the token prefix, the address the page's ../ reference resolves
  // to, and carries the bridge's origin in its Origin header.
  auto module = testing::get((*bridge)->port(), "/" + (*bridge)->token() + "/" + script[1].str(),
                             {{"Origin", (*bridge)->origin()}});
  EXPECT_EQ(module.result(), testing::http::status::ok);
  EXPECT_EQ(module[testing::http::field::content_type], "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace velmora::host
