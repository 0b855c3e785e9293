/*
 * Checks how the home is chosen, which directories come into being, which ids are refused and how
 * paths are turned into text. Tests that need a home start with a TempHome and build their
 * expected paths from it. Several change environment variables between calls and rely on the home
 * being resolved again each time. The two fallback tests cover different platforms, and each skips
 * itself on the other.
 */
#include "storage/veskery/layout.h"

#include <gtest/gtest.h>

#include "foundation/fatal.h"
#include "foundation/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::TempHome;
using test::utf8;
using test::write_text;

TEST(Layout, DirectoriesAreCreatedUnderTrovHome) {
  TempHome h;
  EXPECT_EQ(home_dir(), h.trov());
  EXPECT_EQ(veskery_dir(), h.trov() / "veskery");
  EXPECT_EQ(pulse_dir(), h.trov() / "pulses");
  EXPECT_TRUE(fs::is_directory(h.trov() / "veskery"));
  EXPECT_TRUE(fs::is_directory(h.trov() / "pulses"));
  EXPECT_EQ(perch_dir("a"), h.veskery() / "a");
  EXPECT_FALSE(fs::exists(h.veskery() / "a"));  // the perch is never created here
  EXPECT_EQ(idle_marker_path("a"), h.veskery() / "a" / ".idle-ready");
  EXPECT_EQ(pulse_path("a"), h.trov() / "pulses" / "a.json");
}

TEST(Layout, HomeIsResolvedAfreshOnEveryCall) {
  TempHome h;
  fs::path first = veskery_dir();
  ASSERT_TRUE(platform::set_env("TROV_HOME", utf8(h.root() / "other")).ok());
  fs::path second = veskery_dir();
  EXPECT_NE(first, second);
  // Switching the home neither moves nor removes the directory made under the earlier one.
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(fs::is_directory(second));
}

TEST(Layout, FallsBackToXdgThenHome) {
  if (platform::kWindows) GTEST_SKIP() << "XDG_DATA_HOME and HOME are not where Windows keeps per-user data";
  TempHome h;
  platform::unset_env("TROV_HOME");
  EXPECT_EQ(home_dir(), h.root() / ".local/share/trov");
  // Stays in force for the rest of the test, so the later steps depend on XDG_DATA_HOME and HOME
  // alone.
  ASSERT_TRUE(platform::set_env("TROV_HOME", "").ok());  // empty counts as unset
  ASSERT_TRUE(platform::set_env("XDG_DATA_HOME", utf8(h.root() / "xdg")).ok());
  EXPECT_EQ(home_dir(), h.root() / "xdg" / "trov");
  ASSERT_TRUE(platform::set_env("XDG_DATA_HOME", "relative/xdg").ok());  // only absolute counts
  EXPECT_EQ(home_dir(), h.root() / ".local/share/trov");
  platform::unset_env("HOME");
  platform::unset_env("XDG_DATA_HOME");
  try {
    home_dir();
    FAIL() << "no home";
  } catch (const Fatal& e) {
    // The whole text can be compared because home_path throws this message without a path or a
    // cause.
    EXPECT_STREQ(e.what(), "HOME must be set");
  }
}

TEST(Layout, FallsBackToLocalAppDataThenUserProfile) {
  if (!platform::kWindows) GTEST_SKIP() << "LOCALAPPDATA and USERPROFILE are read on Windows only";
  TempHome h;
  ASSERT_TRUE(platform::set_env("TROV_HOME", "").ok());  // empty counts as unset
  ASSERT_TRUE(platform::set_env("LOCALAPPDATA", utf8(h.root() / "local")).ok());
  EXPECT_EQ(home_dir(), h.root() / "local" / "trov");
  // Removed so that the next call has to fall through to USERPROFILE.
  platform::unset_env("LOCALAPPDATA");
  ASSERT_TRUE(platform::set_env("USERPROFILE", utf8(h.root() / "profile")).ok());
  EXPECT_EQ(home_dir(), h.root() / "profile" / "AppData" / "Local" / "trov");
  EXPECT_TRUE(fs::is_directory(h.root() / "profile" / "AppData" / "Local" / "trov"));
  platform::unset_env("USERPROFILE");
  try {
    home_dir();
    FAIL() << "no home";
  } catch (const Fatal& e) {
    EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
  }
}

TEST(Layout, CreationFailuresAreFatalWithTheirMessage) {
  TempHome h;
  // A regular file in the middle of the path makes creation fail whatever the user's permissions
  // are, so the test also holds for root.
  test::write_text(h.root() / "file", "");
  ASSERT_TRUE(platform::set_env("TROV_HOME", utf8(h.root() / "file" / "trov")).ok());
  try {
    home_dir();
    FAIL();
  } catch (const Fatal& e) {
    // rfind with position 0 tests for a prefix; the path and the system's cause that follow vary.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create TROV_HOME directory: ", 0), 0u) << e.what();
  }
  // Moves the home away from the blocked path, so that the next failures come from the directories
  // beneath it. On either platform the home itself then exists and home_dir() returns it without
  // creating anything.
  ASSERT_TRUE(platform::set_env("TROV_HOME", utf8(h.trov())).ok());
  if (platform::kWindows) {
    // A home that is a file: both directories would have to go under it.
    test::write_text(h.trov(), "");
  } else {
    // Dangling links: the metadata query fails and so does the creation.
    fs::create_directories(h.trov());
    fs::create_symlink("/nonexistent-vesk/v", h.trov() / "veskery");
    fs::create_symlink("/nonexistent-vesk/p", h.trov() / "pulses");
  }
  // Returns a text in every case: "no error" begins with neither expected prefix, so a call that
  // does not throw fails the comparison.
  auto message_of = [](auto fn) {
    try {
      fn();
    } catch (const Fatal& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of(veskery_dir).rfind("Failed to create veskery directory: ", 0), 0u);
  EXPECT_EQ(message_of(pulse_dir).rfind("Failed to create pulse directory: ", 0), 0u);
}

TEST(Layout, IdsThatWouldLeaveTheirDirectoryAreRefused) {
  TempHome h;
  // Covers empty and dot names, separators, a colon, control characters (C1 controls are the bytes
  // C2 80 to C2 9F), the line and paragraph separators U+2028 and U+2029, invalid UTF-8 and one
  // byte over the limit. The explicit length 5 keeps the embedded NUL, and the literal is split
  // after \x9B because the 2 would otherwise join the hex escape.
  for (std::string bad : std::vector<std::string>{
           "", ".", "..", "../x", "a/b", "a\\b", "c:", "tab\there", std::string("nul\0x", 5), "del\x7f",
           "nel\xC2\x85", "csi\xC2\x9B" "2J", "c1\xC2\x80", "c1\xC2\x9F", "ls\xE2\x80\xA8", "ps\xE2\x80\xA9",
           "bad\xFF", "cut\xC3", std::string(kMaxIdBytes + 1, 'x')}) {
    EXPECT_FALSE(is_plain_id(bad)) << bad;
    EXPECT_THROW(perch_dir(bad), InvalidId) << bad;
    EXPECT_THROW(pulse_path(bad), InvalidId) << bad;
  }
  // Joined to veskery or pulses, "../x" would land at this path.
  EXPECT_FALSE(fs::exists(h.trov() / "x"));
  // Several of these sit just outside a refused range: U+00A0 and U+00A1 follow the C1 controls,
  // and U+2027 and U+202A enclose the two separators. Dots inside a name are allowed, as in
  // "a..b".
  for (std::string good : {"a", "alice-psyche", "mid-iter-1-2", ".hidden", "caf\xC3\xA9", "a..b", "nbsp\xC2\xA0",
                           "\xC2\xA1", "\xE2\x80\xA7\xE2\x80\xAA"})
    EXPECT_NO_THROW(perch_dir(good)) << good;
}

// The longest id names every file derived from it, on this file system.
TEST(Layout, TheLongestIdFitsEveryNameItGives) {
  TempHome h;
  const std::string id(kMaxIdBytes, 'i');
  ASSERT_TRUE(is_plain_id(id));
  fs::path pulse = pulse_path(id);
  fs::path perch = perch_dir(id);
  // The longest suffixes here, "-commune.md" and "-signoff.md", add 11 bytes, so the file system
  // must accept names of kMaxIdBytes + 11 bytes. pulse_path has already created the directory for
  // the pulse files.
  for (const fs::path& p : {perch, pulse.parent_path() / (id + ".json.lock"), pulse.parent_path() / (id + ".json.tmp"),
                            pulse, h.root() / (id + "-commune.md"), h.root() / (id + "-signoff.md")}) {
    if (p == perch)
      fs::create_directories(p);
    else
      write_text(p, "x");
    EXPECT_TRUE(fs::exists(p)) << p.filename();
  }
  // The message of a refused id shows its control characters escaped.
  try {
    // U+009B is 155 in decimal and a newline is 10, which gives the two escapes expected below.
    require_plain_id("a\xC2\x9B" "2J\nb");
    ADD_FAILURE();
  } catch (const InvalidId& e) {
    EXPECT_NE(std::string(e.what()).find("\"a&#155;2J&#10;b\""), std::string::npos) << e.what();
  }
}

TEST(Layout, PathTextNormalises) {
  // The UNC case loses only the four characters of the prefix, so "UNC" stays as the first
  // component. The "b" after \xB6 is a separate literal because it is itself a hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\a\\proj", "C:/Users/a/proj"},
      {"\\\\?\\C:\\Users\\a\\proj", "C:/Users/a/proj"},
      {"\\\\?\\UNC\\srv\\s\\x", "UNC/srv/s/x"},
      {"/home/a/proj", "/home/a/proj"},
      {"/home/jos\xC3\xA9/b\xC3\xB6" "b", "/home/jos\xC3\xA9/b\xC3\xB6" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(platform::path_from_utf8(c.in)), c.out) << c.in;
  // A name that is not Unicode: invalid bytes on POSIX, an unpaired surrogate on Windows.
  fs::path bad = platform::kWindows ? fs::path(std::wstring(L"/tmp/bad") + wchar_t(0xD800) + L"name")
                                    : fs::path("/tmp/bad\xFFname");
  // EF BF BD is U+FFFD in UTF-8; the single bad unit becomes one replacement character on either
  // platform.
  EXPECT_EQ(path_text(bad), "/tmp/bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace vesk
