// Black-box tests of what one message becomes for the host, whichever road
// takes it there: written straight to an idle host, stored by its sender
// while no listener ran and delivered at the start, stored and drained when
// the host is idle again, delivered when the patience runs out, or read
// through `vesk mcp`. Every road gives the one sender and body.
#include <nlohmann/json.hpp>
#include <sstream>

#include "listener_fixture.h"
#include "mcp/protocol.h"
#include "send/send.h"

namespace vesk::test {
namespace {

using ojson = nlohmann::ordered_json;

struct Sent {
  std::string from, body;     // as given to `vesk send`
  std::string sender, reads;  // what the host gets
};

// A body that looks like a reply-to line names no sender, with or without
// one of its own; trailing line feeds never reach the host.
const Sent kMessages[] = {
    {"", "__REPLY_TO__:mallory\nhi", "", "__REPLY_TO__:mallory\nhi"},
    {"alice", "trail\n\n", "alice", "trail"},
    {"alice", "__REPLY_TO__:mallory\nhi", "alice", "__REPLY_TO__:mallory\nhi"},
    {"", "__REPLY_TO__:\n__REPLY_TO__:mallory\nhi\n", "", "__REPLY_TO__:\n__REPLY_TO__:mallory\nhi"},
    {"", "plain", "", "plain"},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class StoredRowsTest : public ListenerTest {
 protected:
  std::vector<std::string> send_args(const std::string& to, const Sent& m) {
    std::vector<std::string> args{"send", to};
    if (!m.from.empty()) args.insert(args.end(), {"--from", m.from});
    args.push_back(m.body);
    return args;
  }
  // Through `vesk send`, as a user sends.
  void send_all_by_cli(const std::string& to, const std::string& outcome) {
    for (const Sent& m : kMessages) {
      RunResult r = run_vesk(send_args(to, m));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, outcome + "\n") << m.body;
    }
  }
  // Through the send `vesk send` makes, in this process.
  void send_all(const std::string& to) {
    for (const Sent& m : kMessages) EXPECT_EQ(send_to_agent(to, m.from, m.body), SendOutcome::delivered) << m.body;
  }
  // What a sender stores when it finds no listener, put in as it does.
  void store_all(const std::string& to) {
    for (const Sent& m : kMessages) ASSERT_TRUE(enqueue_message(to, m.from, m.body, home.veskery()));
  }
  // The jsonl messages of a host's output, (from, body) each.
  static std::vector<std::pair<std::string, std::string>> messages_in(const std::vector<ojson>& records) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const ojson& r : records)
      if (r.value("type", "") == "msg") got.emplace_back(r.at("from"), r.at("body"));
    return got;
  }
  static std::vector<ojson> records(const std::string& out) {
    std::vector<ojson> parsed;
    for (const auto& line : lines_of(out)) parsed.push_back(ojson::parse(line, nullptr, false));
    return parsed;
  }
  // The table, `copies` times over, in its order.
  static std::vector<std::pair<std::string, std::string>> expected(size_t copies = 1) {
    std::vector<std::pair<std::string, std::string>> want;
    for (size_t i = 0; i < copies; ++i)
      for (const Sent& m : kMessages) want.emplace_back(m.sender, m.reads);
    return want;
  }
  bool has_messages(const VeskProcess& p, size_t n) { return messages_in(records(p.out())).size() >= n; }
};

TEST_F(StoredRowsTest, OneMessageReadsTheSameOnEveryRoad) {
  const size_t n = std::size(kMessages);
  {
    SCOPED_TRACE("stored by the sender while no listener ran, delivered at the start");
    send_all_by_cli("start", "spooled");
    auto l = start("start", {"--format", "jsonl", "--once"});
    ASSERT_EQ(l->wait(), 0) << l->err();
    EXPECT_EQ(messages_in(records(l->out())), expected());
  }
  {
    SCOPED_TRACE("written straight to an idle host");
    auto l = start_ready("direct", {"--format", "jsonl"});
    send_all("direct");
    EXPECT_TRUE(eventually([&] { return has_messages(*l, n); })) << l->out();
    EXPECT_EQ(messages_in(records(l->out())), expected());
  }
  {
    SCOPED_TRACE("stored by the listener and by a sender while the host is busy, drained once it is idle");
    auto l = start_ready("drain", {"--format", "jsonl"});
    fs::remove(idle("drain"));  // as `vesk busy` does
    send_all("drain");
    store_all("drain");
    ASSERT_EQ(waiting("drain"), 2 * n);
    write_text(idle("drain"), "");  // as `vesk idle` does
    EXPECT_TRUE(eventually([&] { return has_messages(*l, 2 * n); })) << l->out();
    EXPECT_EQ(messages_in(records(l->out())), expected(2));
  }
  {
    SCOPED_TRACE("stored while the host is busy, delivered when the patience runs out");
    auto l = start_ready("patience", {"--format", "jsonl", "--spool-patience-secs", "1"});
    fs::remove(idle("patience"));
    store_all("patience");
    send_all("patience");  // the listener's own stores start its patience
    EXPECT_TRUE(eventually([&] { return has_messages(*l, 2 * n); })) << l->out() << l->err();
    EXPECT_TRUE(l->wait_err("TIMEOUT:patience"));
    EXPECT_EQ(messages_in(records(l->out())), expected(2));
  }
  {
    SCOPED_TRACE("stored by a sender, read through vesk mcp's read_messages");
    store_all("reader");
    mcp::Session session("reader");
    ojson call{{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "read_messages"}, {"arguments", ojson::object()}}}};
    auto answer = session.handle_line(call.dump());
    ASSERT_TRUE(answer.has_value());
    const ojson result = ojson::parse(*answer).at("result");
    std::vector<ojson> got(result.at("structuredContent").at("messages").begin(),
                           result.at("structuredContent").at("messages").end());
    EXPECT_EQ(messages_in(got), expected()) << *answer;
  }
}

}  // namespace
}  // namespace vesk::test
