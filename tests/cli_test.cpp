// Black-box tests of the vesk command line: help, misuse, the read-only views
// for people and scripts, and the README walk-through replayed as written.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/version.h"
#include "foundation/text.h"
#include "listener_fixture.h"
#include "ops/text_width.h"
#include "platform/child.h"
#include "platform/fs.h"

namespace vesk::test {
namespace {

using json = nlohmann::json;

// Runs vesk as a child process through run_vesk, or start_ready and VeskProcess where a live
// listener is needed, and compares exit status, standard output and standard error with literal
// text. The tests of misuse, id length and an empty home are tables of arguments and expected
// results walked by one loop. Several tests then look at the disk as well, to show what a command
// stored or that a refused one left nothing. The commands of a test share one home, so what an
// earlier command stored is what a later one lists.
class CliTest : public ListenerTest {};

// A hand-kept list: VersionAndHelpForEveryCommand checks the help page of these names and no
// others, so a new command is covered once it is added here.
const std::vector<std::string> kCommands{"poll", "send", "alarm", "alarms", "agents", "spool",
                                         "stop", "idle", "busy",  "relay", "help"};

TEST_F(CliTest, VersionAndHelpForEveryCommand) {
  EXPECT_EQ(run_vesk({"--version"}).out, "vesk " + std::string(kVersion) + "\n");
  auto top = run_vesk({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(run_vesk({"help"}).out, top.out);
  // The exit codes are searched with their surrounding spaces, so that a 42 inside a longer number
  // or word does not count.
  for (const char* needle : {"Terms:", "perch", "spool", "idle marker", "psyche", "mode", "Environment:", "TROV_HOME",
                             "NO_COLOR", "VESK_SESSION_ID", "Exit status:", "  42 ", "  64 ", "  70 "})
    EXPECT_NE(top.out.find(needle), std::string::npos) << needle;
  for (const auto& cmd : kCommands) {
    // The spaces on both sides matter: without them the row of "alarms" would also satisfy the
    // search for "alarm".
    EXPECT_NE(top.out.find("  " + cmd + " "), std::string::npos) << cmd;
    auto page = run_vesk({"help", cmd});
    EXPECT_EQ(page.status, 0) << cmd;
    EXPECT_EQ(run_vesk({cmd, "--help"}).out, page.out) << cmd;
    EXPECT_NE(page.out.find("Usage: vesk " + cmd), std::string::npos) << page.out;
    // find gives the first occurrence and rfind the last, so they differ only if the text stands
    // at least twice: once in the Usage line and once more in an example.
    EXPECT_NE(page.out.find("vesk " + cmd), page.out.rfind("vesk " + cmd)) << cmd << ": no example";
    // No parser type noise.
    EXPECT_FALSE(std::regex_search(page.out, std::regex("TEXT:|UINT|INT:|REQUIRED"))) << page.out;
  }
  // Help wins over missing arguments.
  EXPECT_EQ(run_vesk({"send", "-h"}).status, 0);
}

// The relay's own tests run against a private redis-server (relay_test.cpp);
// a build without it says so before it looks at the arguments.
TEST_F(CliTest, RelayWithoutRedisOrInABuildWithoutIt) {
  // No address is given, so the same command line serves both builds. The check for status 64
  // relies on VESK_REDIS_URL not being set for the child.
  auto r = run_vesk({"relay", "--node", "n"});
  if (platform::kWindows) {
    EXPECT_EQ(r.status, 69);
    EXPECT_NE(r.err.find("the relay is not in this build"), std::string::npos) << r.err;
    return;
  }
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("give the Redis address with --redis URL or VESK_REDIS_URL"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home.trov() / "relay")) << "a refused start leaves nothing behind";
}

// Each row must end with status 64, an empty standard output and an error that contains the given
// fragment. A fragment may stop short of the full message, so wording outside it can change
// freely. Control characters in an id are expected back as decimal references: bytes C2 85 are
// U+0085, hence &#133;, and E2 80 A8 are U+2028, hence &#8232;.
TEST_F(CliTest, MisuseSaysWhatIsWrongAndExits64) {
  // Some literals below are split, as in "a\xC2\x85" "b", because a hex escape takes in every hex
  // digit after it: written together, \x85b would be one value too large for a char.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "vesk: a command is required\nRun 'vesk --help'"},
      {{"bogus"}, "vesk: 'bogus' is not a vesk command\nRun 'vesk --help'"},
      {{"stpo", "x"}, "(did you mean stop?)"},
      {{"--versio"}, "unknown option '--versio' (did you mean --version?)"},
      {{"help", "bogus"}, "there is no command 'bogus'"},
      {{"send", "bob", "-x starts with dash"},
       "A BODY that starts with '-' goes after '--': vesk send bob -- '-x starts with dash'"},
      {{"alarm", "x", "--in", "5", "-m"}, "goes after '--': vesk alarm x --in 5 -- -m"},
      {{"send", "bob", "--form", "a", "hi"}, "unknown option '--form' (did you mean --from?)"},
      {{"poll", "L"}, "MODE is required"},
      {{"poll", "L", "msg", "--timeout-secs", "-1"}, "--timeout-secs: -1 is out of range"},
      {{"poll", "L", "msg", "--interval-ms", "0"}, "--interval-ms: 0 is out of range"},
      {{"poll", "L", "msg", "--interval-ms", "2147483648"}, "out of range"},
      {{"poll", "L", "msg", "--format", "xml"}, "--format: 'xml' is not a format"},
      {{"poll", "fay", "m\xffode"}, "MODE is not valid UTF-8"},
      {{"poll", "L", "msg", "--session-id", "s\xff"}, "--session-id is not valid UTF-8"},
      {{"poll", "../x", "msg"}, "invalid listener id \"../x\""},
      {{"poll", "a\xff", "msg"}, "ID is not valid UTF-8"},
      {{"send", "alice", "--from", "x\xffy", "hi"}, "--from is not valid UTF-8"},
      {{"send", "alice", "hi\xff"}, "BODY is not valid UTF-8"},
      {{"send", "b", "--from", "a/b", "hi"}, "invalid listener id \"a/b\""},
      {{"send", "b", "--from", "a\xC2\x85" "b", "hi"}, "invalid listener id \"a&#133;b\" for --from"},
      {{"poll", "x\xC2\x9B" "2J", "msg"}, "invalid listener id \"x&#155;2J\" for ID"},
      {{"alarm", "ls\xE2\x80\xA8", "--in", "1h", "m"}, "invalid listener id \"ls&#8232;\" for ID"},
      {{"alarm", "x", "m"}, "--at EPOCH or --in DURATION"},
      {{"alarm", "x", "--in", "soon", "m"}, "--in: 'soon' is not a duration"},
      {{"alarm", "x", "--at", "-5", "m"}, "--at: -5 is out of range"},
      {{"alarm", "x", "--at", "1", "--in", "2", "m"}, "excludes"},
      {{"alarm", "x", "--in", "1h", "m\xff"}, "MESSAGE is not valid UTF-8"},
      {{"alarms", "../x"}, "invalid listener id"},
      {{"spool", "x", "--json", "--count"}, "excludes"},
      {{"stop", ".."}, "invalid listener id \"..\""},
      {{"stop", "x", "--timeout", "0"}, "--timeout: 0 is out of range"},
      {{"idle"}, "ID is required"},
      {{"agents", "extra"}, "vesk agents: unexpected argument extra\n"},
  };
  for (const auto& c : cases) {
    // Windows passes arguments as UTF-16 text: they cannot hold invalid UTF-8.
    if (platform::kWindows && !std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) { return valid_utf8(a); }))
      continue;
    auto r = run_vesk(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, 64) << joined << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << ": " << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
  // One look after the loop covers all rows: a single file or directory made by a refused command
  // would show up here.
  EXPECT_EQ(tree(home.trov()), std::vector<std::string>{});
}

// One id length limit for every command: the longest id works everywhere
// (its lock and drop file names included), one byte more is refused by all.
TEST_F(CliTest, EveryCommandTakesTheSameLongestId) {
  // The second id is exactly one byte over the limit, and its other letter keeps files of the
  // accepted id from being mistaken for its own.
  const std::string longest(kMaxIdBytes, 'i'), over(kMaxIdBytes + 1, 'o');
  // The order of the rows matters: idle and busy exit 1 for an id that has no perch, so the send
  // that makes one comes before them.
  struct Case {
    std::vector<std::string> args;  // "@" stands for the id
    int status;                     // for the longest id, in this order; -1: any but 64
  } cases[] = {
      {{"alarm", "@", "--in", "1h", "m"}, 0},
      {{"send", "@", "hi"}, 0},  // spooled: makes the perch
      {{"send", "peer", "--from", "@", "hi"}, 0},
      {{"poll", "@", "msg", "--timeout-secs", "0s"}, 0},
      {{"alarms", "@"}, 0},
      {{"spool", "@", "--count"}, 0},
      {{"idle", "@"}, 0},
      {{"busy", "@"}, 0},
      {{"stop", "@", "--no-wait"}, -1},
  };
  for (const auto& c : cases) {
    for (const std::string* id : {&longest, &over}) {
      std::vector<std::string> args = c.args;
      // std::replace compares whole elements, so only an argument that is exactly "@" becomes the
      // id.
      std::replace(args.begin(), args.end(), std::string("@"), *id);
      auto r = run_vesk(args);
      std::string what = args[0] + " with " + std::to_string(id->size()) + " bytes";
      // Compares addresses, not text: id points at one of the two strings above.
      if (id == &longest) {
        if (c.status >= 0) {
          EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        } else {
          // For stop only the acceptance of the id counts; whether a listener is there to be
          // stopped is left open.
          EXPECT_NE(r.status, 64) << what << ": " << r.err;
        }
        // The error text is checked besides the status, since a status other than 64 alone would
        // not show that the id itself raised no complaint.
        EXPECT_EQ(r.err.find("too long"), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("invalid listener id"), std::string::npos) << what << ": " << r.err;
      } else {
        EXPECT_EQ(r.status, 64) << what << ": " << r.err;
        EXPECT_NE(r.err.find("an id has at most " + std::to_string(kMaxIdBytes) + " bytes"), std::string::npos)
            << what << ": " << r.err;
      }
    }
  }
  // The longest id got its pulse file (written under its lock file); the
  // refused one got nothing.
  EXPECT_TRUE(fs::exists(home.pulse(longest)));
  // An accepted send makes a perch for its id, so a missing one shows that the refused send stored
  // nothing.
  EXPECT_FALSE(fs::exists(home.perch(over)));
}

// stop, idle and busy would change something for a known id; for one without a perch they must
// exit 1 and not create it.
TEST_F(CliTest, ReadOnlyCommandsInAnEmptyHomeCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"agents"}, 0, "No agents are registered.\n"},
      {{"agents", "--json"}, 0, "[]\n"},
      {{"spool", "zed"}, 0, "No messages are waiting for zed.\n"},
      {{"spool", "zed", "--json"}, 0, "[]\n"},
      {{"spool", "zed", "--count"}, 0, "0\n"},
      {{"alarms", "zed"}, 0, "No alarms pending for zed.\n"},
      {{"alarms", "zed", "--json"}, 0, "[]\n"},
      {{"stop", "zed"}, 1, ""},
      {{"idle", "zed"}, 1, ""},
      {{"busy", "zed"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = run_vesk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Looked at after every command rather than once at the end, so that a failure names the
    // command that wrote something.
    EXPECT_EQ(tree(home.root()), std::vector<std::string>{}) << c.args[0];
  }
  // The table compares only standard output, which is empty for a refused stop; the reason goes to
  // standard error together with the directory that was searched.
  EXPECT_NE(run_vesk({"stop", "zed"}).err.find("no listener has run as zed in " + json_path(home.trov())),
            std::string::npos);
}

TEST_F(CliTest, AlarmsForPeopleAndScripts) {
  // This time is in the past, but no listener runs as demo, so nothing fires the alarm and it
  // stays in the file to be listed.
  auto a = run_vesk({"alarm", "demo", "--at", "1700000000", "say \"hi\""});
  EXPECT_EQ(a.out, "1700000000\n");
  // regex_match must cover the whole file, so this pins the indentation, the order of the fields
  // and the absence of a final line feed. The four backslashes before a quote in the literal are
  // two in the pattern and one in the file.
  EXPECT_TRUE(std::regex_match(read_text(home.pulse("demo")),
                               std::regex("\\[\n  \\{\n    \"epoch\": 1700000000,\n    \"message\": \"say \\\\\"hi\\\\\"\",\n"
                                          "    \"purpose\": \"say \\\\\"hi\\\\\"\",\n    \"key\": \"[0-9a-f]{32}\"\n  \\}\n\\]")))
      << read_text(home.pulse("demo"));
  // Longer than the table shows and with a line feed inside: the table must cut it, the JSON view
  // must keep it whole.
  run_vesk({"alarm", "demo", "--at", "1800000000", std::string(100, 'm') + "\nsecond line"});
  auto in = run_vesk({"alarm", "demo", "--in", "1h30m", "later"});
  // 1h30m is 3600 + 1800 = 5400 seconds. The tolerance of 5 covers the time between the command's
  // reading of the clock and this one.
  EXPECT_NEAR(std::stod(in.out), static_cast<double>(std::time(nullptr) + 5400), 5);
  auto list = run_vesk({"alarms", "demo"});
  EXPECT_TRUE(std::regex_search(list.out, std::regex("^EPOCH +LOCAL TIME +MESSAGE\n1700000000  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  say \"hi\"\n")))
      << list.out;
  // E2 80 A6 is the ellipsis U+2026. A line feed follows it directly, so the second line of the
  // message is not shown.
  EXPECT_NE(list.out.find(std::string(59, 'm') + "\xE2\x80\xA6\n"), std::string::npos) << list.out;
  auto j = json::parse(run_vesk({"alarms", "demo", "--json"}).out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["target_epoch"], 1700000000);
  // 1700000000 is 2023-11-14 22:13:20 UTC. The local zone can move the day, hour and minute, but
  // an offset of whole minutes leaves the seconds at 20, so the pattern fixes only year, month and
  // seconds.
  EXPECT_TRUE(std::regex_match(j[0]["target_time"].get<std::string>(),
                               std::regex(R"(2023-11-\d\dT\d\d:\d\d:20[+-]\d\d:\d\d)")));
  EXPECT_EQ(j[1]["message"], std::string(100, 'm') + "\nsecond line");
}

TEST_F(CliTest, AgentsMarksLiveAndStaleRows) {
  auto p = start_ready("L");
  // A short-lived process supplies a pid that was real and no longer belongs to a running process,
  // which a made-up number could not promise.
  auto exited = platform::ChildProcess::start(test::probe_bin(), test::child_args({"exit", "0"}));
  uint32_t dead = exited->pid();
  // Must come before the listing: until the process has ended, its pid is that of a live one.
  exited->wait_for(kPatience);
  auto db = open_registry(home.veskery());
  // Written straight into the registry to stand for a listener that ended without removing its
  // row. The start time 'then' is not a date, so the JSON view must give null for started_epoch
  // while the table shows the text as it is.
  ASSERT_TRUE(db->exec(("INSERT INTO agents (id, address, pid, started) VALUES ('gone', '127.0.0.1:9', " + std::to_string(dead) + ", 'then')").c_str()).ok());
  auto human = run_vesk({"agents"});
  EXPECT_TRUE(std::regex_search(human.out, std::regex("ID +ADDRESS +PID +STARTED +STATUS\n")));
  EXPECT_TRUE(std::regex_search(human.out, std::regex("L +127\\.0\\.0\\.1:\\d+ +" + std::to_string(p->child().pid()) + " .* live\n")));
  EXPECT_TRUE(std::regex_search(human.out, std::regex("gone +127\\.0\\.0\\.1:9 +\\d+ +then +stale\n")));
  auto j = json::parse(run_vesk({"agents", "--json"}).out);
  // The checks by index below need L to be listed before gone.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], "L");
  EXPECT_EQ(j[0]["live"], true);
  EXPECT_NEAR(j[0]["started_epoch"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_TRUE(std::regex_match(j[0]["started_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(j[1]["live"], false);
  EXPECT_EQ(j[1]["pid"], dead);
  EXPECT_TRUE(j[1]["started_epoch"].is_null());
}

// The display column at which `needle` starts on `line`.
size_t column_of(const std::string& line, const std::string& needle) {
  // Byte offsets of two rows cannot be compared, because 日本 takes six bytes but four columns. The
  // width of the text before the match gives the column; a needle that is not found gives npos.
  size_t at = line.find(needle);
  return at == std::string::npos ? std::string::npos : display_width(line.substr(0, at));
}

TEST_F(CliTest, SpoolViewsAlignWideAndCombiningText) {
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本, four columns
  const std::string combining = "e\xCC\x81t\xC3\xA9";   // étè with a combining accent, three columns
  // No listener runs as L, so each send is stored and the messages stay for the views below.
  EXPECT_EQ(run_vesk({"send", "L", "--from", wide, "short"}).out, "spooled\n");
  EXPECT_EQ(run_vesk({"send", "L", "--from", combining, wide + " body"}).out, "spooled\n");
  const std::string longer = std::string(80, 'z') + "\nmore";
  // With "-" as BODY the text comes from standard input, which is the last argument of run_vesk
  // here.
  EXPECT_EQ(run_vesk({"send", "L", "-"}, {}, {}, longer).out, "spooled\n");
  EXPECT_EQ(run_vesk({"spool", "L", "--count"}).out, "3\n");
  auto human = run_vesk({"spool", "L"});
  std::istringstream lines(human.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // A header and one row per message: the line feed inside the third body must not start a row of
  // its own.
  ASSERT_EQ(rows.size(), 4u) << human.out;
  size_t time_col = column_of(rows[0], "TIME"), body_col = column_of(rows[0], "BODY");
  // "20" finds the start of the year in the TIME column, so this holds for the years 2000 to 2099.
  EXPECT_EQ(column_of(rows[1], "20"), time_col) << human.out;
  EXPECT_EQ(column_of(rows[2], "20"), time_col) << human.out;
  EXPECT_EQ(column_of(rows[1], "short"), body_col) << human.out;
  EXPECT_EQ(column_of(rows[2], wide + " body"), body_col) << human.out;
  EXPECT_NE(rows[3].find(std::string(59, 'z') + "\xE2\x80\xA6"), std::string::npos) << human.out;
  auto j = json::parse(run_vesk({"spool", "L", "--json"}).out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["from"], wide);
  EXPECT_EQ(j[2]["from"], "");
  EXPECT_EQ(j[2]["body"], longer);
  EXPECT_NEAR(j[2]["created_epoch"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_TRUE(j[2]["created_time"].is_string());
  // A plain file stands where the perch directory would have to be, and no listener has this id,
  // so the message can be neither delivered nor stored.
  write_text(home.veskery() / "blocked", "");
  auto lost = run_vesk({"send", "blocked", "x"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("could not be delivered or stored"), std::string::npos);
}

TEST_F(CliTest, FatalErrorsNameThePathAndTrovHome) {
  // A directory cannot be made beneath a plain file whatever rights the user has, so this fails
  // for root too, unlike a change of permissions.
  write_text(home.trov(), "a file, not a directory");
  auto r = run_vesk({"alarm", "x", "--in", "1m", "m"});
  EXPECT_EQ(r.status, 70);
  // The fragment ends at the colon because the system's own error text follows, and that differs
  // between platforms.
  EXPECT_NE(r.err.find("Failed to create pulse directory: " + json_path(home.trov() / "pulses") + ": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("TROV_HOME=" + json_path(home.trov())), std::string::npos) << r.err;
}

// Non-ASCII ids, homes, arguments and messages, through files, command
// lines and the standard streams.
TEST_F(CliTest, NonAsciiIdHomeAndText) {
  // The body has a two-byte and a four-byte sequence; the latter, U+1F514, needs a surrogate pair
  // where Windows uses UTF-16.
  const std::string id = "b\xC3\xB6" "b", from = "caf\xC3\xA9", body = "h\xC3\xA9llo \xF0\x9F\x94\x94";
  const std::string home_name = "Jos\xC3\xA9";
  // This test uses a home of its own, so every command below must be given env, and the local
  // perch hides the fixture's function of that name, which belongs to the other home.
  fs::path trov = home.root() / platform::path_from_utf8(home_name) / "trov";
  fs::path perch = trov / "veskery" / platform::path_from_utf8(id);
  const Env env{{"TROV_HOME", utf8(trov)}};
  VeskProcess p({"poll", id, "msg", "--interval-ms", "100"}, env, project.path());
  // The listener is started directly and not by start_ready, so the test waits for the idle marker
  // itself; a send before that could be spooled instead of delivered.
  ASSERT_TRUE(eventually([&] { return fs::exists(perch / ".idle-ready"); })) << p.err();
  EXPECT_EQ(run_vesk({"send", id, "--from", from, body}, env).out, "delivered\n");
  EXPECT_TRUE(p.wait_out("<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n")) << p.out();
  // A standard output in text mode on Windows would turn each line feed into CR LF.
  EXPECT_EQ(p.out().find('\r'), std::string::npos);
  EXPECT_EQ(run_vesk({"alarm", id, "--in", "600", body}, env).status, 0);
  EXPECT_TRUE(fs::exists(trov / "pulses" / platform::path_from_utf8(id + ".json")));
  EXPECT_NE(run_vesk({"alarms", id}, env).out.find(body), std::string::npos);
  auto info = json::parse(read_text(perch / "info.json"), nullptr, false);
  EXPECT_EQ(info["vesk_id"], id);
  // Reads the name back from the directory itself: a conversion that is wrong in the same way on
  // each use could still open the path, but would leave another name on disk.
  auto names = platform::list_dir(home.root()).value_or(std::vector<std::string>{});
  EXPECT_NE(std::find(names.begin(), names.end(), home_name), names.end());
  EXPECT_EQ(run_vesk({"stop", id}, env).status, 0);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find("READY:" + id + " "), std::string::npos) << p.err();
}

// The README walk-through, taken from README.md and run with bash as a new
// user would paste it.
TEST_F(CliTest, ReadmeWalkThroughRunsAsWritten) {
  if (platform::kWindows) GTEST_SKIP() << "the walk-through is a bash script for Linux";
  std::string readme = read_text(fs::path(VESK_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- walkthrough -->\n```sh\n", end = "```\n<!-- /walkthrough -->";
  size_t from = readme.find(begin), to = readme.find(end);
  // Both markers must be found before the substring is cut, since npos would make its start and
  // length meaningless.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // With set -e bash stops at the first failing command, so the exit status below speaks for more
  // than the last command.
  std::string script = "set -e\n" + readme.substr(from + begin.size(), to - from - begin.size());
  EXPECT_EQ(script.find(".idle-ready"), std::string::npos) << "the walk-through touches perch files";
  write_text(project.path() / "walk.sh", script);
  // The directory of the tested program comes first, so that "vesk" in the script does not pick up
  // an installed one.
  std::string path = vesk_bin().parent_path().string() + ":" + std::getenv("PATH");
  TempDir io;
  platform::ChildOptions o;
  o.args = {(project.path() / "walk.sh").string()};
  o.env = child_env({{"PATH", path}, {"TROV_HOME", ""}, {"HOME", home.root().string()}, {"TMPDIR", home.root().string()}});
  o.cwd = project.path();
  // Files rather than pipes: the script can write any amount without waiting for a reader, and
  // both are read after it has ended.
  o.stdout_file = io.path() / "out";
  o.stderr_file = io.path() / "err";
  auto child = platform::ChildProcess::start("/bin/bash", o);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait_for(60s), 0) << read_text(io.path() / "err");
  std::string out = read_text(io.path() / "out");
  // Fragments instead of the whole output, because pids and times differ from run to run; "(pid "
  // stops just before the number.
  for (const char* needle : {"delivered\n", "<EVENT type=\"msg\" from=\"alice\">hello bob</EVENT>", "bob is busy",
                             "2   alice", "are you there?\n", "<EVENT type=\"msg\" from=\"alice\">are you there?</EVENT>",
                             "<EVENT type=\"alarm\" target-time=", ">stand-up in 5 minutes</EVENT>",
                             "stopped alice (pid ", "stopped bob (pid ", "TERMINATED:bob"})
    EXPECT_NE(out.find(needle), std::string::npos) << needle << "\n" << out;
}

}  // namespace
}  // namespace vesk::test
