// The MCP server's tools in process, against a temporary home: what
// read_messages hands over and when it becomes taken, and what a failing
// tool answers.
#include "vesk/mcp/protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/spool/spool.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "test_support.h"

namespace vesk::mcp {
namespace {

using test::TempHome;
using namespace std::chrono_literals;

// Drives a Session through handle_line, as the server does, with a temporary home for each test.
// Nothing is written to a stream, so a test runs after_write itself to play the part of a
// successful write, or drops the reply to play a lost one.
class McpSessionTest : public ::testing::Test {
 protected:
  TempHome home;
  int next_id = 1;

  // Calls a tool; the reply comes back unwritten (after_write not run).
  Reply call(Session& s, const std::string& tool, const ojson& args) {
    ojson req{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}};
    auto reply = s.handle_line(req.dump());
    EXPECT_TRUE(reply.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a missing reply becomes an
    // empty one, which result() then fails to parse.
    return reply ? std::move(*reply) : Reply{};
  }
  // A protocol error has no "result", so at() throws and the test fails instead of reading on.
  static ojson result(const Reply& r) { return ojson::parse(r.line).at("result"); }
  static std::vector<std::string> bodies(const Reply& r) {
    std::vector<std::string> out;
    // The parsed result needs a name: looping over a reference into a temporary would leave it
    // dangling.
    ojson res = result(r);
    for (const auto& m : res.at("structuredContent").at("messages")) out.push_back(m.at("body"));
    return out;
  }
  void enqueue(const std::string& to, const std::string& body) {
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(enqueue_message(to, "bob", body, home.veskery()).ok());
  }
};

TEST_F(McpSessionTest, ReadMessagesHandsEachMessageOverOnceOnlyAfterItsResponseIsWritten) {
  Session s("me");
  enqueue("me", "one");
  enqueue("me", "two");
  enqueue("me", "three");

  // A response that was never written takes nothing: the same messages come again.
  Reply unwritten = call(s, "read_messages", {{"max", 2}});
  EXPECT_EQ(bodies(unwritten), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(result(unwritten).at("structuredContent").at("more"));
  // Dropping the reply destroys its callback, and with it the perch lock and the drain it holds.
  // The next read needs that lock.
  unwritten = {};

  // With max 2 and three rows, two come back and the third is only seen, which sets "more".
  Reply first = call(s, "read_messages", {{"max", 2}});
  ASSERT_EQ(bodies(first), (std::vector<std::string>{"one", "two"}));
  const ojson m = result(first).at("structuredContent").at("messages").at(0);
  EXPECT_EQ(m.at("type"), "msg");
  EXPECT_EQ(m.at("from"), "bob");
  EXPECT_EQ(m.at("id").get<std::string>().size(), 32u);
  ASSERT_TRUE(first.after_write);
  // Marks "one" and "two" as delivered and releases the lock, although the reply object itself
  // lives on.
  first.after_write();

  Reply second = call(s, "read_messages", ojson::object());
  EXPECT_EQ(bodies(second), (std::vector<std::string>{"three"}));
  EXPECT_FALSE(result(second).at("structuredContent").at("more"));
  // Without this call "three" would stay pending and the lock would stay held, so the next read
  // could not report an empty spool.
  second.after_write();

  Reply none = call(s, "read_messages", ojson::object());
  EXPECT_TRUE(bodies(none).empty());
  EXPECT_FALSE(result(none).contains("isError"));
  EXPECT_EQ(count_pending("me", home.veskery()).value(), 0);
}

// The first look normally finds the spool empty, so the later message has to be noticed through
// ListenerSpool::changed. The 60 seconds are only a ceiling: the read looks again about every 50
// ms and returns with the first message.
TEST_F(McpSessionTest, AWaitingReadReturnsTheMessageThatArrives) {
  Session s("me");
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    enqueue("me", "late");
  });
  Reply r = call(s, "read_messages", {{"wait_seconds", 60}});
  later.join();
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"late"}));
}

// The perch lock held by another (a listener starting, another server of the
// id): nothing is taken, and the answer says why. A running listener's case
// is in the SDK test (tests/mcp), with a real listener.
TEST_F(McpSessionTest, ReadMessagesTakesNothingWhileAnotherHoldsThePerchLock) {
  Session s("me");
  enqueue("me", "for the other");
  fs::path perch = perch_in(home.veskery(), "me");
  ASSERT_TRUE(platform::create_dirs(perch).ok());
  auto lock = platform::try_lock_exclusive(perch / kPerchLockFile);
  ASSERT_TRUE(lock.ok() && lock->held());

  // A wait of 0 gives up after the first look; a wait of 1 retries for a second and then gives the
  // same answer.
  for (int wait : {0, 1}) {
    Reply r = call(s, "read_messages", {{"wait_seconds", wait}});
    EXPECT_TRUE(bodies(r).empty());
    EXPECT_FALSE(result(r).contains("isError"));
    EXPECT_NE(result(r).at("content").at(0).at("text").get<std::string>().find("another reader"), std::string::npos);
  }
  EXPECT_EQ(count_pending("me", home.veskery()).value(), 1);
  lock->unlock();
  // The same session succeeds once the lock is free, so the refused reads left no state behind
  // that blocks it.
  Reply r = call(s, "read_messages", ojson::object());
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"for the other"}));
}

TEST_F(McpSessionTest, AlarmsAreSetListedAndCancelled) {
  Session s("me");
  Reply set = call(s, "set_alarm", {{"in", "1h"}, {"message", "stand up"}});
  ASSERT_FALSE(result(set).contains("isError")) << set.line;
  // The epoch depends on the clock at the call, so the answer's own value is used to find the
  // alarm later.
  int64_t epoch = result(set).at("structuredContent").at("target_epoch");

  Reply list = call(s, "list_alarms", ojson::object());
  const ojson alarms = result(list).at("structuredContent").at("alarms");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].at("target_epoch"), epoch);
  EXPECT_EQ(alarms[0].at("message"), "stand up");

  Reply cancel = call(s, "cancel_alarm", {{"epoch", epoch}});
  EXPECT_EQ(result(cancel).at("structuredContent").at("cancelled"), 1);
  EXPECT_TRUE(result(call(s, "list_alarms", ojson::object())).at("structuredContent").at("alarms").empty());
  // The second cancel matches nothing, which the tool reports as a failure and not as a count of
  // 0.
  EXPECT_TRUE(result(call(s, "cancel_alarm", {{"epoch", epoch}})).at("isError"));

  // With no listener, a due alarm comes back through read_messages, once.
  ASSERT_FALSE(result(call(s, "set_alarm", {{"at_epoch", 1}, {"message", "overdue"}})).contains("isError"));
  // Epoch 1 is long past, so the alarm is due at once. This is the session's first read, so
  // startup_scan is what moves it into the spool.
  Reply fired = call(s, "read_messages", ojson::object());
  ojson messages = result(fired).at("structuredContent").at("messages");
  ASSERT_EQ(messages.size(), 1u) << fired.line;
  EXPECT_EQ(messages[0].at("type"), "alarm");
  EXPECT_EQ(messages[0].at("body"), "overdue");
  EXPECT_EQ(messages[0].at("target_epoch"), 1);
  // Marks the alarm's row as delivered; otherwise the next read would return it again.
  fired.after_write();
  EXPECT_TRUE(bodies(call(s, "read_messages", ojson::object())).empty());
  EXPECT_TRUE(result(call(s, "list_alarms", ojson::object())).at("structuredContent").at("alarms").empty());
}

// Each failure is a result with isError and a text naming the problem, and
// the session goes on.
TEST_F(McpSessionTest, FailingToolsAnswerIsErrorWithAClearText) {
  // `says` is a part of the expected error text, not the whole of it.
  struct Case {
    std::string server_id, tool;
    ojson args;
    std::string says;
  };
  // The body of 17 * 1024 * 1024 = 17825792 bytes is there to exceed the frame limit. The cases
  // with an empty server id have valid arguments, so that the missing id is what fails.
  const std::vector<Case> cases = {
      {"me", "send_message", {{"to", "a/b"}, {"body", "x"}}, "invalid listener id"},
      {"me", "send_message", {{"to", "bob"}}, "'body' is required"},
      {"me", "send_message", {{"to", "bob"}, {"body", 5}}, "'body' must be a string"},
      {"me", "send_message", {{"to", "bob"}, {"body", "x"}, {"cc", "eve"}}, "unknown argument 'cc'"},
      {"me", "send_message", {{"to", "bob"}, {"body", std::string(17 * 1024 * 1024, 'x')}}, "at most"},
      {"me", "set_alarm", {{"in", "5m"}, {"at_epoch", 1}, {"message", "m"}}, "exactly one"},
      {"me", "set_alarm", {{"in", "soon"}, {"message", "m"}}, "in"},
      {"me", "set_alarm", {{"at_epoch", -1}, {"message", "m"}}, "'at_epoch' must be from 0"},
      {"me", "read_messages", {{"max", 0}}, "'max' must be from 1"},
      {"me", "read_messages", {{"wait_seconds", "long"}}, "whole number"},
      {"", "read_messages", ojson::object(), "--id"},
      {"", "set_alarm", {{"in", "5m"}, {"message", "m"}}, "--id"},
  };
  for (const auto& c : cases) {
    Session s(c.server_id);
    Reply r = call(s, c.tool, c.args);
    ojson res = result(r);
    // Cutting the arguments to 80 characters keeps the 17 MiB body out of the failure output.
    EXPECT_TRUE(res.value("isError", false)) << c.tool << " " << c.args.dump().substr(0, 80);
    std::string text = res.at("content").at(0).at("text");
    EXPECT_NE(text.find(c.says), std::string::npos) << c.tool << ": " << text;
    EXPECT_TRUE(s.handle_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").has_value());
  }
  // The refused set_alarm calls must not have created an alarm file for "me".
  EXPECT_FALSE(platform::exists(home.pulse("me")));
}

}  // namespace
}  // namespace vesk::mcp
