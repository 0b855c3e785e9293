// Black-box tests of `vesk mcp`'s JSON-RPC handling: raw lines in, the
// answers out, through the built program. (tests/mcp/ drives it with the MCP
// SDK's own client.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mcp/protocol.h"
#include "platform/child.h"
#include "platform/process.h"
#include "storage/registry/presence.h"
#include "storage/registry/registry.h"
#include "test_support.h"

namespace vesk::test {
namespace {

using ojson = nlohmann::ordered_json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line in order; each expects the answer's id and its error code (0: a
// result), or no answer at all.
TEST(McpProtocolTest, EachLineGetsItsAnswerOrNoneAndTheServerEndsWhenInputCloses) {
  TempHome home;
  struct Case {
    std::string line;
    bool answered;
    ojson id;
    int code;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})", true, 1, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, nullptr, 0},
      {"this is not JSON", true, nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", true, 2, 0},
      {R"({"jsonrpc":"2.0","id":3,"method":"no/such/method"})", true, 3, -32601},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", false, nullptr, 0},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"no_such_tool"}})", true, 4, -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})", true, 5, -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_agents","arguments":[1]}})", true, 6, -32602},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})", true, 7, -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":"x"})", true, 8, -32602},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])", true, nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", true, nullptr, -32600},
      {R"({"jsonrpc":"1.0","id":10,"method":"ping"})", true, 10, -32600},
      {R"({"jsonrpc":"2.0","id":11,"result":{}})", false, nullptr, 0},
      {R"({"jsonrpc":"2.0","id":"twelve","method":"ping"})", true, "twelve", 0},
      {"", false, nullptr, 0},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"../x","body":"hi"}}})", true, 13, 0},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  RunResult r = run_vesk({"mcp", "--id", "alice"}, {}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> out = lines_of(r.out);
  size_t at = 0;
  for (const auto& c : cases) {
    if (!c.answered) continue;
    ASSERT_LT(at, out.size()) << "no answer to " << c.line;
    ojson answer = ojson::parse(out[at++]);
    EXPECT_EQ(answer.at("jsonrpc"), "2.0");
    EXPECT_EQ(answer.at("id"), c.id) << c.line;
    if (c.code == 0)
      EXPECT_TRUE(answer.contains("result")) << c.line << " -> " << answer.dump();
    else
      EXPECT_EQ(answer.at("error").at("code"), c.code) << c.line << " -> " << answer.dump();
  }
  EXPECT_EQ(at, out.size()) << r.out;
  // The last call failed as a tool: a result with isError, not a protocol error.
  EXPECT_TRUE(ojson::parse(out.back()).at("result").at("isError"));
  EXPECT_EQ(ojson::parse(out.front()).at("result").at("protocolVersion"), "2024-11-05");
}

TEST(McpProtocolTest, AnUnknownProtocolVersionGetsTheNewestAndStandardOutputHoldsOnlyProtocol) {
  TempHome home;
  RunResult r = run_vesk({"mcp"}, {}, {},
                         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
                         "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  ojson result = ojson::parse(out[0]).at("result");
  EXPECT_GE(result.at("protocolVersion").get<std::string>(), "2025-06-18");
  EXPECT_EQ(result.at("serverInfo").at("name"), "vesk");
}

// Standard input closes while a read waits for five minutes and a send runs:
// the wait ends at once without an answer and takes nothing, the send and a
// ping sent after the read are answered, and the server ends with 0.
TEST(McpProtocolTest, StandardInputClosingEndsAWaitingReadUnansweredAndAnswersTheRest) {
  TempHome home;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_messages","arguments":{"wait_seconds":300}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"bob","body":"b"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n";
  RunResult r = run_vesk({"mcp", "--id", "alice"}, {}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> ids;
  for (const auto& line : lines_of(r.out)) ids.push_back(ojson::parse(line).at("id").get<int>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4})) << r.out;
}


// No line ends the server: each of these is answered with an error and the
// ping after it with its result, and the server ends with 0 when input closes.
// Before, 1e999 aborted it, deep nesting overflowed its stack (a copy of
// params) and a 50 MB line of '[' took seconds and gigabytes.
TEST(McpProtocolTest, NoLineEndsTheServerEachGetsAnErrorAndTheNextIsAnswered) {
  TempHome home;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string many = "[0";
  for (int i = 0; i < 150000; ++i) many += ",0";
  many += "]";
  struct Case {
    std::string name, line;
    int code;
  };
  const std::vector<Case> cases = {
      {"1e999 as the id", R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", -32700},
      {"-1e999 as max", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_messages","arguments":{"max":-1e999}}})", -32700},
      {"1e999 as the protocol version", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1e999}})", -32700},
      {"1e999 as a progress token", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_agents","_meta":{"progressToken":1e999}}})", -32700},
      {"100,000 levels in the arguments", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_agents","arguments":{"x":)" + deep + "}}}", -32600},
      {"100,000 levels as the line", deep, -32600},
      {"50 MB of '['", std::string(50'000'000, '['), -32600},
      {"150,000 values", R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"x":)" + many + "}}", -32600},
      {"a line over the limit", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":")" + std::string(mcp::kMaxLineBytes, 'x') + "\"}}", -32600},
  };
  std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n";
  for (size_t i = 0; i < cases.size(); ++i)
    input += cases[i].line + "\n" + fmt::format(R"({{"jsonrpc":"2.0","id":"after {}","method":"ping"}})", i) + "\n";
  RunResult r = run_vesk({"mcp", "--id", "alice"}, {}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 1 + 2 * cases.size()) << r.out.substr(0, 4000);
  for (size_t i = 0; i < cases.size(); ++i) {
    ojson refusal = ojson::parse(out[1 + 2 * i]);
    EXPECT_EQ(refusal.at("error").at("code"), cases[i].code) << cases[i].name << ": " << refusal.dump();
    ojson ping = ojson::parse(out[2 + 2 * i]);
    EXPECT_EQ(ping.at("id"), fmt::format("after {}", i)) << cases[i].name;
    EXPECT_TRUE(ping.contains("result")) << cases[i].name;
  }
}

// The schema says the ack is a string: a null one is refused, not read as
// "no ack" (its messages would come again with nothing said).
TEST(McpProtocolTest, ANullAckIsRefused) {
  TempHome home;
  RunResult r = run_vesk(
      {"mcp", "--id", "alice"}, {}, {},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_messages","arguments":{"ack":null}}})"
      "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ojson result = ojson::parse(r.out).at("result");
  EXPECT_TRUE(result.value("isError", false)) << result.dump();
  EXPECT_NE(result.at("content").at(0).at("text").get<std::string>().find("'ack' must be a string"), std::string::npos);
}

// 64 reads wait; 200 sends after them are all queued and answered, none
// refused (the cap is for calls that wait). One more read is refused.
TEST(McpProtocolTest, SendsAreQueuedBesideTheWaitingCallsNeverRefused) {
  TempHome home;
  std::string input;
  for (int i = 0; i < 65; ++i)
    input += fmt::format(R"({{"jsonrpc":"2.0","id":"read {}","method":"tools/call","params":{{"name":"read_messages","arguments":{{"wait_seconds":300}}}}}})", i) + "\n";
  for (int i = 0; i < 200; ++i)
    input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"send_message","arguments":{{"to":"bob","body":"m{}"}}}}}})", i, i) + "\n";
  RunResult r = run_vesk({"mcp", "--id", "alice"}, {}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  int sent = 0, refused_reads = 0;
  for (const auto& line : lines_of(r.out)) {
    ojson a = ojson::parse(line);
    if (a.at("id").is_string()) {
      refused_reads += a.at("result").value("isError", false) ? 1 : 0;
      continue;
    }
    EXPECT_FALSE(a.at("result").value("isError", false)) << line;
    EXPECT_EQ(a.at("result").at("structuredContent").at("outcome"), "spooled") << line;
    ++sent;
  }
  EXPECT_EQ(sent, 200);
  EXPECT_EQ(refused_reads, 1);
  EXPECT_EQ(test::run_vesk({"spool", "bob", "--count"}).out, "200\n");
}

// A host that closed its end of standard output: the server says so and
// ends with 1, not by SIGPIPE (141).
TEST(McpProtocolTest, AClosedStandardOutputEndsTheServerWithStatusOne) {
  if (platform::kWindows) GTEST_SKIP() << "a bash pipeline of Linux";
  TempHome home;
  platform::ChildOptions o;
  o.env = test::child_env();
  const fs::path err = home.root() / "mcp.err";
  o.args = {"-c",
            "yes '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' | \"$0\" mcp --id alice 2>\"$1\" | head -c 0; "
            "exit ${PIPESTATUS[1]}",
            test::vesk_bin().string(), err.string()};
  auto child = platform::ChildProcess::start("/bin/bash", o);
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(test::read_text(err).find("standard output cannot be written"), std::string::npos) << test::read_text(err);
}

// An id served only by `vesk mcp` is present: `vesk agents --json` (and so
// list_agents) lists it, kind mcp, with its pid, since when and its project,
// while the server runs, and no longer once it ended. A row a killed server
// of the id left behind goes when the next one starts.
TEST(McpProtocolTest, ARunningServerIsListedAsAnAgentUntilItEnds) {
  if (platform::kWindows) GTEST_SKIP() << "a FIFO of Linux keeps the server's input open";
  TempHome home;
  auto exited = platform::ChildProcess::start(test::probe_bin(), test::child_args({"exit", "0"}));
  ASSERT_TRUE(exited.ok());
  const uint32_t dead = exited->pid();
  ASSERT_TRUE(exited->wait_for(std::chrono::seconds(60)).has_value());
  fs::create_directories(home.veskery());
  ASSERT_TRUE(Presence::acquire("mcp-only", "mcp", "makes the table", home.veskery()).ok());
  {
    auto db = open_registry(home.veskery());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO presence (id, pid, kind, started, project) VALUES ('mcp-only', {}, "
                                     "'mcp', 1, 'killed')",
                                     dead)
                             .c_str())
                    .ok());
  }
  const fs::path fifo = home.root() / "mcp.in";
  ASSERT_TRUE(platform::run_captured("mkfifo", {fifo.string()}).ok());
  test::VeskProcess server({"mcp", "--id", "mcp-only"}, {{"FIFO", fifo.string()}}, {}, std::nullopt,
                           {"/bin/bash", "-c", "exec \"$0\" \"$@\" <\"$FIFO\""});
  std::optional<std::ofstream> input;
  input.emplace(fifo);  // opens once the server's shell has opened its end
  ojson row;
  int rows = 0;
  auto listed = [&] {
    ojson agents = ojson::parse(test::run_vesk({"agents", "--json"}).out, nullptr, false);
    row = nullptr;
    rows = 0;
    for (const auto& a : agents)
      if (a.value("id", "") == "mcp-only" && a.value("pid", 0u) != dead) row = a;
    for (const auto& a : agents) rows += a.value("id", "") == "mcp-only" ? 1 : 0;
    return !row.is_null();
  };
  ASSERT_TRUE(test::eventually(listed)) << server.err();
  EXPECT_EQ(rows, 1) << "the killed server's row";
  EXPECT_EQ(row.at("kind"), "mcp");
  EXPECT_EQ(row.at("live"), true);
  EXPECT_EQ(row.at("pid"), server.child().pid());
  EXPECT_TRUE(row.at("address").is_null());
  EXPECT_NEAR(row.at("started_epoch").get<double>(), static_cast<double>(std::time(nullptr)), 120);
  EXPECT_FALSE(row.at("project").get<std::string>().empty());
  EXPECT_NE(test::run_vesk({"agents"}).out.find("mcp-only"), std::string::npos);

  input.reset();  // standard input ends: the server ends and takes its row away
  ASSERT_EQ(server.wait(std::chrono::seconds(60)), 0) << server.err();
  EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace vesk::test
