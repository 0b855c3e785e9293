/*
 * Checks name and branch detection against real git repositories built under a temporary home, and
 * migration, upsert and file update against JSON given as text. The git tests go through make_repo
 * and are skipped on Windows when git cannot be run. List results are compared as dumped text, so
 * key order is checked along with the values.
 */
#include "storage/veskery/history.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/system.h"
#include "shortcuts.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using ojson = nlohmann::ordered_json;
using test::read_text;
using test::TempHome;
using test::write_text;

// ASSERT_TRUE needs a void function, and a failure returns from this helper only: the calling test
// runs on, already marked as failed.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", test::utf8(dir)});
  auto r = platform::run_captured("git", args);
  ASSERT_TRUE(r.ok() && r->exit_code == 0) << "git failed";
}

// The Windows build runs under Wine, where the search path holds no git.
bool git_missing() {
  // On other platforms a missing git gives false, so the tests run and fail instead of being
  // skipped.
  auto r = platform::run_captured("git", {"--version"});
  return platform::kWindows && !(r.ok() && r->exit_code == 0);
}

// Returns a directory two levels below the root, so callers also exercise the walk up to .git.
// Naming the branch keeps the result independent of the user's git configuration.
fs::path make_repo(const fs::path& root, const std::string& origin) {
  fs::create_directories(root / "sub" / "deeper");
  git(root, {"init", "-q", "-b", "main"});
  if (!origin.empty()) git(root, {"remote", "add", "origin", origin});
  return root / "sub" / "deeper";
}

TEST(History, ProjectNamesFromWorkingTreeAndOrigin) {
  if (git_missing()) GTEST_SKIP() << "no git program on the Windows search path";
  TempHome h;
  // The tree is named "app" in each case, so an origin adds a name only when it differs. The URL
  // ending in a slash yields no repository name, and with no origin the git call fails; both leave
  // the tree's name alone.
  struct Case {
    std::string origin;
    std::vector<std::string> names;
  } cases[] = {
      {"https://example.com/acme/app.git", {"app"}},
      {"git@host:tools/widget.git", {"app", "widget"}},
      {"host:widget", {"app", "widget"}},
      {"https://example.com/acme/", {"app"}},
      {"", {"app"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path cwd = make_repo(h.root() / std::to_string(n++) / "app", c.origin);
    EXPECT_EQ(project_names_for(cwd), c.names) << c.origin;
  }
  // Holds only while no directory above the temporary home contains a .git.
  fs::create_directories(h.root() / "plain" / "scratch");
  EXPECT_EQ(project_names_for(h.root() / "plain" / "scratch"), std::vector<std::string>{"scratch"});
}

TEST(History, BranchOfRepositoryOrEmpty) {
  if (git_missing()) GTEST_SKIP() << "no git program on the Windows search path";
  TempHome h;
  fs::path cwd = make_repo(h.root() / "app", "");
  // The repository has no commit yet; the branch name is found all the same.
  EXPECT_EQ(git_branch(cwd), "main");
  fs::create_directories(h.root() / "none");
  EXPECT_EQ(git_branch(h.root() / "none"), "");
}

TEST(History, MigratesLegacyStringsAndUpserts) {
  // The string "app" goes because an object has that name, the first "lib" becomes an object, the
  // second is dropped, and 7 passes through untouched. The upsert then moves last_seen from T2 to
  // NOW and keeps T1.
  ojson history = ojson::parse(R"(["app",{"name":"app","branch":"main","first_seen":"T1","last_seen":"T2"},"lib","lib",7])");
  migrate_legacy_history(history, "NOW");
  upsert_project(history, "app", "dev", "NOW");
  EXPECT_EQ(history.dump(),
            R"([{"name":"app","branch":"dev","first_seen":"T1","last_seen":"NOW"},)"
            R"({"name":"lib","branch":"","first_seen":"NOW","last_seen":"NOW"},7])");
  upsert_project(history, "new", "b", "NOW");
  EXPECT_EQ(history.back().dump(), R"({"name":"new","branch":"b","first_seen":"NOW","last_seen":"NOW"})");
}

TEST(History, UpdateKeepsOtherKeysAndWritesOnlyOnChange) {
  TempHome h;
  fs::path info = info_path("x");
  write_text(info, R"({"vesk_id":"x","zzz":{"b":1,"a":2},"project_history":["app"],"tail":true})");
  ASSERT_TRUE(update_project_history("x", {"app"}, "dev"));
  ojson j = ojson::parse(read_text(info));
  // The first 37 characters end just inside the project_history key, before any timestamp; "b"
  // ahead of "a" shows that keys are not sorted.
  EXPECT_EQ(j.dump().substr(0, 37), R"({"vesk_id":"x","zzz":{"b":1,"a":2},"p)");
  EXPECT_EQ(j["project_history"][0]["branch"], "dev");
  EXPECT_TRUE(j["tail"].get<bool>());
  // Within one second nothing changes and nothing is written; a slow run
  // may cross into the next second (last_seen moves), so it gets a few tries.
  bool unchanged = false;
  for (int i = 0; i < 5 && !unchanged; ++i) unchanged = !update_project_history("x", {"app"}, "dev");
  EXPECT_TRUE(unchanged);
  EXPECT_FALSE(update_project_history("x", {}, "dev"));
  // A project_history that is not an array is replaced by a new list, while a root that is not an
  // object, or a missing file, makes the update return false.
  write_text(info, R"({"vesk_id":"x","project_history":5})");
  ASSERT_TRUE(update_project_history("x", {"a", "b"}, ""));
  j = ojson::parse(read_text(info));
  EXPECT_EQ(j["project_history"].size(), 2u);
  write_text(info, "[1]");
  EXPECT_FALSE(update_project_history("x", {"a"}, ""));
  EXPECT_FALSE(update_project_history("missing", {"a"}, ""));
}

}  // namespace
}  // namespace vesk
