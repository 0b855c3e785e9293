// Black-box tests of `vesk mcp`'s JSON-RPC handling: raw lines in, the
// answers out, through the built program. (tests/mcp/ drives it with the MCP
// SDK's own client.)
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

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

}  // namespace
}  // namespace vesk::test
