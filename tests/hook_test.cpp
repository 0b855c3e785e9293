// Black-box tests of `vesk hook`: the event JSON an agent host sends
// (tests/hook/*.json, as the host writes it) fed to the built program, with a
// real home, real spools and real senders.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "platform/child.h"
#include "platform/system.h"
#include "storage/registry/presence.h"
#include "test_support.h"

namespace vesk::test {
namespace {

using ojson = nlohmann::ordered_json;

ojson fixture(const std::string& name) {
  return ojson::parse(read_text(fs::path(VESK_SOURCE_DIR) / "tests" / "hook" / (name + ".json")));
}

std::vector<ojson> json_lines(const std::string& text) {
  std::vector<ojson> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("{")) out.push_back(ojson::parse(line));
  return out;
}

std::string context_of(const ojson& answer) {
  auto it = answer.find("hookSpecificOutput");
  if (it == answer.end()) return "";
  return it->value("additionalContext", "");
}

// One session of a host in a project folder of the home: each event is a
// fixture with this session's id and folder, run as `vesk hook EVENT`.
class Session {
 public:
  Session(const TempHome& home, const std::string& project, std::string id)
      : project_(home.root() / project), session_(std::move(id)) {
    fs::create_directories(project_);
  }
  const fs::path& project() const { return project_; }

  ojson run(const std::string& name, const ojson& patch = ojson::object(), const Env& env = {}) {
    ojson event = fixture(name);
    event["session_id"] = session_;
    event["cwd"] = utf8(project_);
    event.update(patch);
    Env all{{"CLAUDE_PROJECT_DIR", utf8(project_)}};
    all.insert(all.end(), env.begin(), env.end());
    RunResult r = run_vesk({"hook", event["hook_event_name"].get<std::string>()}, all, project_, event.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    // One JSON object and nothing else on standard output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    ojson answer = ojson::parse(r.out, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << r.out;
    last_err_ = r.err;
    return answer;
  }
  ojson start(const std::string& source = "startup", const Env& env = {}) {
    return run("session_start", {{"source", source}}, env);
  }
  ojson prompt() { return run("user_prompt_submit"); }
  ojson stop(bool active) { return run("stop", {{"stop_hook_active", active}}); }
  ojson end() { return run("session_end"); }
  const std::string& last_err() const { return last_err_; }

 private:
  fs::path project_;
  std::string session_;
  std::string last_err_;
};

ojson record_of(const TempHome& home, const std::string& session) {
  return ojson::parse(read_text(home.trov() / "sessions" / (session + ".json")));
}

void send(const std::string& to, const std::string& body) {
  RunResult r = run_vesk({"send", to, "--from", "bob", body});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The rows `vesk agents --json` lists for the id.
std::vector<ojson> agents_of(const std::string& id) {
  RunResult r = run_vesk({"agents", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<ojson> rows;
  for (const auto& row : ojson::parse(r.out))
    if (row["id"] == id) rows.push_back(row);
  return rows;
}

int64_t waiting(const std::string& id) {
  RunResult r = run_vesk({"spool", id, "--count"});
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoll(r.out);
}

constexpr const char* kS1 = "7d1e2f30-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kS2 = "7d1e2f30-aaaa-4bbb-8ccc-000000000002";

TEST(HookTest, SessionStartGivesTheFolderNameRecordsItAndTellsTheAgent) {
  TempHome home;
  Session s(home, "widget", kS1);
  fs::path env_file = home.root() / "claude-env";
  write_text(env_file, "export EARLIER=1\n");
  ojson a = s.start("startup", {{"CLAUDE_ENV_FILE", utf8(env_file)}});
  std::string context = context_of(a);
  EXPECT_EQ(a["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_NE(context.find("agent id \"widget\""), std::string::npos) << context;
  EXPECT_NE(context.find("vesk send widget --from"), std::string::npos) << context;
  EXPECT_NE(context.find("send_message"), std::string::npos) << context;
  ojson rec = record_of(home, kS1);
  EXPECT_EQ(rec["vesk_id"], "widget");
  EXPECT_EQ(rec["state"], "busy");
  EXPECT_FALSE(fs::exists(home.perch("widget") / ".idle-ready"));
  // Present while its host runs (here the test is the host).
  std::vector<ojson> rows = agents_of("widget");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "hook");
  EXPECT_EQ(rows[0]["live"], true);
  EXPECT_EQ(rows[0]["project"], json_path(s.project()));
  // Earlier lines are kept; a resumed start appends again.
  EXPECT_EQ(read_text(env_file), "export EARLIER=1\nexport VESK_ID='widget'\n");
  s.start("resume", {{"CLAUDE_ENV_FILE", utf8(env_file)}});
  EXPECT_EQ(read_text(env_file), "export EARLIER=1\nexport VESK_ID='widget'\nexport VESK_ID='widget'\n");
}

TEST(HookTest, APromptTakesTheMessagesAndDueAlarmsThatWaitAsJsonLines) {
  TempHome home;
  Session s(home, "app", kS1);
  s.start();
  send("app", "first");
  send("app", "second\nline");
  ASSERT_EQ(run_vesk({"alarm", "app", "--at", "1000", "stand-up"}).status, 0);
  ojson a = s.prompt();
  std::vector<ojson> lines = json_lines(context_of(a));
  ASSERT_EQ(lines.size(), 3u) << context_of(a);
  EXPECT_EQ(lines[0]["from"], "bob");
  EXPECT_EQ(lines[0]["body"], "first");
  EXPECT_EQ(lines[1]["body"], "second\nline");
  EXPECT_EQ(lines[2]["type"], "alarm");
  EXPECT_EQ(lines[2]["body"], "stand-up");
  for (const auto& l : lines) EXPECT_FALSE(l.contains("repeat"));
  // Handed, not yet taken: the next event of the session shows the host had it.
  EXPECT_EQ(waiting("app"), 3);
  EXPECT_EQ(s.stop(false), ojson::object());
  EXPECT_EQ(waiting("app"), 0);
  EXPECT_TRUE(fs::exists(home.perch("app") / ".idle-ready"));
  EXPECT_EQ(record_of(home, kS1)["state"], "idle");
}

TEST(HookTest, AStopBlocksWithWhatWaitsTheNextStopTakesItThenTheSessionIsIdle) {
  TempHome home;
  Session s(home, "app", kS1);
  s.start();
  send("app", "please review");
  ojson block = s.stop(false);
  ASSERT_EQ(block.value("decision", ""), "block") << block.dump();
  std::vector<ojson> lines = json_lines(block["reason"].get<std::string>());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"], "please review");
  EXPECT_EQ(waiting("app"), 1);
  EXPECT_FALSE(fs::exists(home.perch("app") / ".idle-ready"));
  EXPECT_EQ(s.stop(true), ojson::object());
  EXPECT_EQ(waiting("app"), 0);
  EXPECT_TRUE(fs::exists(home.perch("app") / ".idle-ready"));
  // The next prompt makes it busy again.
  s.prompt();
  EXPECT_FALSE(fs::exists(home.perch("app") / ".idle-ready"));
}

// The host overrides the block after the cap and drops its reason: vesk
// never makes that one, and the message waits for the next moment.
TEST(HookTest, BlocksInARowStopAtTheHostsCap) {
  struct Case {
    std::string cap;  // CLAUDE_CODE_STOP_HOOK_BLOCK_CAP; empty: unset
    int blocks;
  };
  for (const Case& c : std::vector<Case>{{"", 8}, {"2", 2}, {"0", 0}}) {
    TempHome home;
    Session s(home, "app", kS1);
    s.start();
    Env env;
    if (!c.cap.empty()) env.push_back({"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", c.cap});
    int made = 0;
    for (int i = 0; i <= c.blocks; ++i) {
      send("app", "message " + std::to_string(i));
      ojson a = s.run("stop", {{"stop_hook_active", i > 0}}, env);
      if (a.value("decision", "") == "block") ++made;
      if (i == c.blocks) {
        EXPECT_EQ(a, ojson::object()) << "cap " << c.cap;
      }
    }
    EXPECT_EQ(made, c.blocks) << "cap " << c.cap;
    // Each block but the refused one's message was taken; that one waits.
    EXPECT_EQ(waiting("app"), 1) << "cap " << c.cap;
    // A new turn starts the count again.
    ojson a = s.run("stop", {{"stop_hook_active", false}}, env);
    EXPECT_EQ(a.value("decision", ""), c.blocks > 0 ? "block" : "") << "cap " << c.cap;
  }
}

// A block the host did not answer with the next Stop did not arrive: a new
// prompt, a host killed after the answer and the session resumed, or the
// session ended and the next session of the id takes its mail.
TEST(HookTest, ABlockThatDidNotArriveComesAgainUnderTheSameIdAsARepeat) {
  for (const std::string next : {"user_prompt_submit", "resume", "next_session"}) {
    TempHome home;
    Session s(home, "app", kS1);
    s.start();
    send("app", "are you there?");
    ojson block = s.stop(false);
    ASSERT_EQ(block.value("decision", ""), "block");
    ojson handed = json_lines(block["reason"].get<std::string>()).at(0);
    EXPECT_FALSE(handed.contains("repeat"));
    Session other(home, "app", kS2);
    if (next == "next_session") s.end();
    ojson a = next == "resume" ? s.start("resume") : next == "next_session" ? other.start() : s.prompt();
    std::vector<ojson> lines = json_lines(context_of(a));
    ASSERT_EQ(lines.size(), 1u) << next << ": " << context_of(a);
    EXPECT_EQ(lines[0]["id"], handed["id"]) << next;
    EXPECT_EQ(lines[0]["body"], "are you there?") << next;
    EXPECT_EQ(lines[0]["repeat"], true) << next;
    EXPECT_EQ(waiting("app"), 1) << next;
    EXPECT_EQ(record_of(home, next == "next_session" ? kS2 : kS1)["vesk_id"], "app") << next;
    // Now it arrives: the next event takes it.
    EXPECT_EQ((next == "next_session" ? other : s).stop(false), ojson::object()) << next;
    EXPECT_EQ(waiting("app"), 0) << next;
  }
}

TEST(HookTest, AResumedSessionKeepsItsIdAForkedOneGetsItsOwn) {
  TempHome home;
  Session first(home, "app", kS1);
  first.start();
  first.end();
  EXPECT_EQ(record_of(home, kS1)["state"], "away");
  first.start("resume");
  EXPECT_EQ(record_of(home, kS1)["vesk_id"], "app");
  Session fork(home, "app", kS2);
  ojson a = fork.start("fork");
  EXPECT_EQ(record_of(home, kS2)["vesk_id"], "app-2");
  EXPECT_NE(context_of(a).find("agent id \"app-2\""), std::string::npos);
  // The record of a session that ended long ago goes when a new id is chosen.
  write_text(
      home.trov() / "sessions" / "old.json",
      R"({"session_id":"old","vesk_id":"app-3","project":"","started_epoch":1000,"host_pid":0,"state":"away","blocks":0})");
  Session third(home, "app", "7d1e2f30-aaaa-4bbb-8ccc-000000000003");
  third.start();
  EXPECT_FALSE(fs::exists(home.trov() / "sessions" / "old.json"));
  EXPECT_TRUE(fs::exists(home.trov() / "sessions" / (std::string(kS1) + ".json")));
}

TEST(HookTest, TwoSessionsStartingAtOnceInOneProjectGetTwoIds) {
  TempHome home;
  std::vector<std::string> ids(2);
  std::vector<std::thread> starts;
  const std::vector<std::string> sessions{kS1, kS2};
  for (size_t i = 0; i < 2; ++i)
    starts.emplace_back([&, i] {
      Session s(home, "app", sessions[i]);
      s.start();
    });
  for (auto& t : starts) t.join();
  for (size_t i = 0; i < 2; ++i) ids[i] = record_of(home, sessions[i])["vesk_id"];
  EXPECT_NE(ids[0], ids[1]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"app", "app-2"}));
}

// The folder's name as an id, and in the environment file a shell reads
// back as it was, whatever the name holds.
TEST(HookTest, AFolderNameBecomesAnIdAndReachesTheShellAsItIs) {
  if (platform::kWindows) GTEST_SKIP() << "these folder names are not Windows names; the file is read by bash";
  struct Case {
    std::string folder, id;
  };
  for (const Case& c : std::vector<Case>{{"my:app", "my-app"},
                                         {"line\nbreak", "line-break"},
                                         {"it's $(touch pwned) `touch pwned`", "it's $(touch pwned) `touch pwned`"}}) {
    TempHome home;
    Session s(home, c.folder, kS1);
    fs::path env_file = home.root() / "claude-env";
    s.start("startup", {{"CLAUDE_ENV_FILE", utf8(env_file)}});
    EXPECT_EQ(record_of(home, kS1)["vesk_id"], c.id) << c.folder;
    // Sourced by bash, as the host does before the session's commands.
    platform::ChildOptions o = child_args({"-c", ". \"$0\" && printf %s \"$VESK_ID\"", utf8(env_file)});
    o.env = child_env();
    o.cwd = home.root();
    o.stdout_file = home.root() / "out";
    auto bash = platform::ChildProcess::start("/bin/bash", o);
    ASSERT_TRUE(bash.ok());
    ASSERT_EQ(bash->wait_for(kPatience), 0) << c.folder;
    EXPECT_EQ(read_text(home.root() / "out"), c.id) << c.folder;
    EXPECT_FALSE(fs::exists(home.root() / "pwned")) << c.folder;
  }
}

TEST(HookTest, TheIdComesFromVeskIdThenTheProjectSetting) {
  TempHome home;
  Session a(home, "app", kS1);
  a.start("startup", {{"VESK_ID", "alice"}});
  EXPECT_EQ(record_of(home, kS1)["vesk_id"], "alice");
  Session b(home, "tool", kS2);
  fs::create_directories(b.project() / ".claude");
  write_text(b.project() / ".claude" / "vesk.json", R"({"id": "builder"})");
  b.start();
  EXPECT_EQ(record_of(home, kS2)["vesk_id"], "builder");
  // A setting that names no id is passed by.
  write_text(b.project() / ".claude" / "vesk.json", R"({"id": "a/b"})");
  Session c(home, "tool", "7d1e2f30-aaaa-4bbb-8ccc-000000000003");
  c.start();
  EXPECT_EQ(record_of(home, "7d1e2f30-aaaa-4bbb-8ccc-000000000003")["vesk_id"], "tool");
}

TEST(HookTest, SessionEndMarksItAwayAndItsMailKeepsWaiting) {
  TempHome home;
  Session s(home, "app", kS1);
  s.start();
  send("app", "for later");
  EXPECT_EQ(s.end(), ojson::object());
  EXPECT_EQ(record_of(home, kS1)["state"], "away");
  EXPECT_EQ(waiting("app"), 1);
  EXPECT_TRUE(agents_of("app").empty());
  // The next session of the project gets the id, and the mail with it.
  Session next(home, "app", kS2);
  ojson a = next.start();
  EXPECT_EQ(record_of(home, kS2)["vesk_id"], "app");
  std::vector<ojson> lines = json_lines(context_of(a));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"], "for later");
}

// A host killed before its end hook leaves a stale row, which goes when
// the id is present again.
TEST(HookTest, AHostKilledBeforeItsEndIsStaleUntilItsIdStartsAgain) {
  TempHome home;
  auto gone = platform::ChildProcess::start(vesk_bin(), child_args({"--version"}));
  ASSERT_TRUE(gone.ok());
  ASSERT_EQ(gone->wait_for(kPatience), 0);
  fs::create_directories(home.veskery());
  ASSERT_TRUE(record_presence("app", gone->pid(), "hook", 1000, "/work/app", home.veskery()));
  std::vector<ojson> rows = agents_of("app");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["live"], false);
  Session s(home, "app", kS1);
  s.start("startup", {{"VESK_ID", "app"}});
  rows = agents_of("app");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["live"], true);
  EXPECT_EQ(rows[0]["kind"], "hook");
}

TEST(HookTest, WhatIsNotAnEventOfASessionIsAnsweredWithAnEmptyObject) {
  TempHome home;
  for (const std::string input : {"not json", "[]", R"({"hook_event_name":"Stop"})", R"({"session_id":"../x"})"}) {
    RunResult r = run_vesk({"hook", "Stop"}, {}, {}, input);
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_EQ(r.out, "{}\n") << input;
  }
  RunResult r = run_vesk({"hook", "PreToolUse"}, {}, {}, fixture("stop").dump());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_FALSE(fs::exists(home.trov() / "sessions"));
}

// The session's own `vesk mcp` acts for the session's id: VESK_ID, or the
// session vesk's hooks recorded for its host (here the test is the host).
TEST(HookTest, VeskMcpTakesVeskIdOrTheIdOfItsHostsSession) {
  TempHome home;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"set_alarm","arguments":{"in":"1h","message":"m"}}})"
      "\n";
  auto alarm_owner = [&](const Env& env) {
    RunResult r = run_vesk({"mcp"}, env, {}, call);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<ojson> answers = json_lines(r.out);
    EXPECT_EQ(answers.size(), 2u) << r.out;
    return answers.back()["result"];
  };
  ojson none = alarm_owner({});
  EXPECT_TRUE(none.value("isError", false)) << none.dump();
  EXPECT_NE(none.dump().find("no agent id"), std::string::npos);
  EXPECT_EQ(alarm_owner({{"VESK_ID", "alice"}})["structuredContent"]["id"], "alice");
  Session s(home, "app", kS1);
  s.start();
  EXPECT_EQ(alarm_owner({{"CLAUDE_PROJECT_DIR", utf8(s.project())}})["structuredContent"]["id"], "app");
  s.end();
  EXPECT_TRUE(alarm_owner({}).value("isError", false));
}

// A listener of the id is preferred: the hooks hand over nothing and only
// tell it when its host is busy or idle.
TEST(HookTest, WhileAListenerOfTheIdRunsTheHooksAreItsBusyAndIdleSignals) {
  TempHome home;
  VeskProcess listener({"poll", "app", "msg", "--fresh", "--format", "jsonl"});
  ASSERT_TRUE(eventually([&] { return fs::exists(home.perch("app") / ".idle-ready"); })) << listener.err();
  Session s(home, "app", kS1);
  s.start("startup", {{"VESK_ID", "app"}});
  EXPECT_FALSE(fs::exists(home.perch("app") / ".idle-ready"));
  send("app", "while busy");
  EXPECT_EQ(waiting("app"), 1);  // the busy host's listener keeps it
  EXPECT_EQ(s.stop(false), ojson::object());
  EXPECT_TRUE(listener.wait_out("while busy")) << listener.out();
  EXPECT_EQ(waiting("app"), 0);
}

// The plugin the package installs: the files the host reads, each command
// of hooks/hooks.json run as the host runs it, the build tree's copy the same.
TEST(HookTest, ThePluginDirectoryHoldsWhatTheHostReads) {
  TempHome home;
  const fs::path root = fs::path(VESK_SOURCE_DIR) / "packaging" / "claude-plugin";
  ojson market = ojson::parse(read_text(root / ".claude-plugin" / "marketplace.json"));
  ASSERT_EQ(market["plugins"].size(), 1u);
  EXPECT_EQ(market["plugins"][0]["name"], "vesk");
  const fs::path plugin = root / market["plugins"][0]["source"].get<std::string>();
  ojson manifest = ojson::parse(read_text(plugin / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(manifest["name"], "vesk");
  EXPECT_EQ(manifest["version"], kVersion);
  ojson mcp = ojson::parse(read_text(plugin / ".mcp.json"));
  EXPECT_EQ(mcp["mcpServers"]["vesk"]["command"], "vesk");
  EXPECT_EQ(mcp["mcpServers"]["vesk"]["args"], ojson::array({"mcp"}));
  EXPECT_TRUE(
      read_text(plugin / "skills" / "messaging" / "SKILL.md").starts_with("---\nname: messaging\ndescription: "));

  const std::map<std::string, std::string> fixture_of{{"SessionStart", "session_start"},
                                                      {"UserPromptSubmit", "user_prompt_submit"},
                                                      {"Stop", "stop"},
                                                      {"SessionEnd", "session_end"}};
  ojson hooks = ojson::parse(read_text(plugin / "hooks" / "hooks.json"))["hooks"];
  EXPECT_EQ(hooks.size(), fixture_of.size());
  const fs::path project = home.root() / "app";
  fs::create_directories(project);
  for (const auto& [event, name] : fixture_of) {
    ASSERT_TRUE(hooks.contains(event)) << event;
    ASSERT_EQ(hooks[event].size(), 1u) << event;
    ojson command = hooks[event][0]["hooks"][0];
    EXPECT_EQ(command["type"], "command");
    EXPECT_EQ(command["command"], "vesk hook " + event);
    ojson input = fixture(name);
    input["cwd"] = utf8(project);
    RunResult r = run_vesk({"hook", event}, {}, project, input.dump());
    EXPECT_EQ(r.status, 0) << event << ": " << r.err;
    EXPECT_TRUE(ojson::parse(r.out, nullptr, false).is_object()) << event << ": " << r.out;
  }
  for (const std::string f : {".claude-plugin/marketplace.json", "plugin/.claude-plugin/plugin.json",
                              "plugin/hooks/hooks.json", "plugin/.mcp.json", "plugin/skills/messaging/SKILL.md"})
    EXPECT_EQ(read_text(fs::path(VESK_BUILD_DIR) / "claude-plugin" / f), read_text(root / f)) << f;
}

}  // namespace
}  // namespace vesk::test
