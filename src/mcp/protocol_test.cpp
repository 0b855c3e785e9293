// The MCP server's tools and protocol in process, against a temporary home:
// what read_messages hands out, when it becomes taken (the acknowledgement),
// who else may drain the spool meanwhile, batches, cancellation, and what a
// failing tool answers.
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "mcp/tools.h"
#include "platform/fs.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch_lock.h"
#include "test_support.h"

namespace vesk::mcp {
namespace {

using test::TempHome;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary home
// and with request ids counting from 1 again.
class McpSessionTest : public ::testing::Test {
 protected:
  TempHome home;
  int next_id = 1;

  // Calls a tool through the whole line handling; gives the result.
  ojson call(Session& s, const std::string& tool, const ojson& args) {
    // The request is dumped to text and parsed back from the answer's text, so a test that uses
    // this helper also covers the line parsing and the encoding. The helper returns only when the
    // tool has answered: a read with wait_seconds blocks the test here, which is why the tests
    // that cancel a read run its job themselves.
    ojson req{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}};
    auto line = s.handle_line(req.dump());
    // EXPECT and not ASSERT, because a fatal GoogleTest check can stand only in a function that
    // returns void. With no answer the helper gives an empty object, and the accessors below then
    // throw on the missing key.
    EXPECT_TRUE(line.has_value());
    return line ? ojson::parse(*line).at("result") : ojson::object();
  }
  // A failing tool's result has no structuredContent, so using this on one throws and ends the
  // test with the missing key named.
  static ojson structured(const ojson& result) { return result.at("structuredContent"); }
  static std::string text(const ojson& result) { return result.at("content").at(0).at("text"); }
  static std::vector<std::string> bodies(const ojson& result) {
    std::vector<std::string> out;
    // The copy is needed: structured() returns a temporary, and a range-for straight over a
    // reference into it would read freed memory.
    const ojson messages = structured(result).at("messages");
    for (const auto& m : messages) out.push_back(m.at("body"));
    return out;
  }
  void enqueue(const std::string& to, const std::string& body) {
    // A fatal check in a helper leaves only the helper. The test itself goes on and fails again at
    // its next look at the messages.
    ASSERT_TRUE(enqueue_message(to, "bob", body, home.veskery()).ok());
  }
  // Counts the rows not yet marked delivered. A message handed out but not acknowledged still
  // counts, which is how the tests tell handing out from taking.
  int64_t pending(const std::string& id) { return count_pending(id, home.veskery()).value(); }
};

TEST_F(McpSessionTest, AMessageIsTakenOnlyWhenTheAnswerCarryingItIsAcknowledged) {
  Session s("me");
  enqueue("me", "one");
  enqueue("me", "two");
  enqueue("me", "three");

  // Not acknowledged: the same messages come again, under the same ids, as repeats.
  ojson first = call(s, "read_messages", {{"max", 2}});
  ASSERT_EQ(bodies(first), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(structured(first).at("more"));
  const ojson m = structured(first).at("messages").at(0);
  EXPECT_EQ(m.at("type"), "msg");
  EXPECT_EQ(m.at("from"), "bob");
  EXPECT_EQ(m.at("id").get<std::string>().size(), 32u);
  EXPECT_FALSE(m.contains("repeat"));
  const std::string cursor = structured(first).at("cursor");
  EXPECT_NE(text(first).find(cursor), std::string::npos) << "a model that sees only the text needs the cursor";

  ojson again = call(s, "read_messages", {{"max", 2}});
  ASSERT_EQ(bodies(again), (std::vector<std::string>{"one", "two"}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(structured(again).at("messages").at(i).at("id"), structured(first).at("messages").at(i).at("id"));
    EXPECT_EQ(structured(again).at("messages").at(i).at("repeat"), true);
  }
  EXPECT_EQ(pending("me"), 3);

  // The first answer's cursor takes its two; the next answer brings the third.
  ojson second = call(s, "read_messages", {{"ack", cursor}});
  EXPECT_EQ(structured(second).at("acknowledged"), 2);
  EXPECT_EQ(bodies(second), (std::vector<std::string>{"three"}));
  EXPECT_FALSE(structured(second).at("messages").at(0).contains("repeat"));
  EXPECT_EQ(pending("me"), 1);
  // Acknowledging a cursor twice takes nothing more and fails nothing.
  ojson last = call(s, "read_messages", {{"ack", structured(second).at("cursor")}});
  EXPECT_EQ(structured(last).at("acknowledged"), 1);
  EXPECT_TRUE(bodies(last).empty());
  ojson twice = call(s, "read_messages", {{"ack", structured(second).at("cursor")}});
  EXPECT_FALSE(twice.contains("isError"));
  EXPECT_EQ(structured(twice).at("acknowledged"), 0);
  EXPECT_EQ(pending("me"), 0);

  // Texts that are no cursor take nothing and say so.
  enqueue("me", "four");
  const std::string check = cursor.substr(cursor.find('~'));
  for (const std::string& bad : {std::string("x"), cursor + "0", "0-2" + check, "2-1" + check, "3,2" + check,
                                 "1-100000" + check, "1," + check, std::string("abc-1")}) {
    ojson r = call(s, "read_messages", {{"ack", bad}});
    EXPECT_TRUE(r.value("isError", false)) << bad;
    EXPECT_NE(text(r).find("not a cursor"), std::string::npos) << text(r);
  }
  EXPECT_EQ(pending("me"), 1);
}

// A cursor stands on its own: another server of the id (another session,
// a restarted server) takes exactly the rows it names, once, and sees what
// was handed out before as repeats. Acknowledgements count what they took.
TEST_F(McpSessionTest, ACursorIsTakenByAnyServerOfTheIdAndCountsWhatItTook) {
  for (const char* b : {"one", "two", "three", "four"}) enqueue("me", b);
  Session first("me");
  const ojson two = structured(call(first, "read_messages", {{"max", 2}}));

  Session second("me");
  ojson three = structured(call(second, "read_messages", {{"max", 3}}));
  ASSERT_EQ(three.at("messages").size(), 3u);
  std::vector<bool> repeats;
  for (const auto& m : three.at("messages")) repeats.push_back(m.value("repeat", false));
  EXPECT_EQ(repeats, (std::vector<bool>{true, true, false}));

  // The newer answer's cursor takes its three; the older one's two are
  // among them, so it takes nothing and says 0.
  Session third("me");
  EXPECT_EQ(structured(call(third, "read_messages", {{"ack", three.at("cursor")}, {"max", 1}})).at("acknowledged"), 3);
  ojson late = structured(call(first, "read_messages", {{"ack", two.at("cursor")}}));
  EXPECT_EQ(late.at("acknowledged"), 0);
  ASSERT_EQ(late.at("messages").size(), 1u);
  EXPECT_EQ(late.at("messages").at(0).at("body"), "four");
  EXPECT_TRUE(late.at("messages").at(0).value("repeat", false)) << "handed out by the third server's answer";
  EXPECT_EQ(pending("me"), 1);
}

// spool.db replaced (removed, and new messages stored): an old cursor names
// rows of the old file; its row ids exist again in the new one, but the
// check tells them apart, so it takes nothing. The new rows are not repeats.
TEST_F(McpSessionTest, AnOldCursorTakesNothingFromASpoolThatReplacedItsOwn) {
  for (const char* b : {"old one", "old two"}) enqueue("me", b);
  ojson old_answer;
  {
    Session first("me");  // ends before the file goes: Windows removes no file SQLite holds open
    old_answer = structured(call(first, "read_messages", ojson::object()));
  }
  ASSERT_EQ(old_answer.at("messages").size(), 2u);
  for (const char* f : {"spool.db", "spool.db-wal", "spool.db-shm"}) fs::remove(home.perch("me") / f);
  for (const char* b : {"new one", "new two", "new three"}) enqueue("me", b);

  Session s("me");
  ojson r = structured(call(s, "read_messages", {{"ack", old_answer.at("cursor")}}));
  EXPECT_EQ(r.at("acknowledged"), 0);
  EXPECT_TRUE(r.contains("acknowledged_note"));
  ASSERT_EQ(r.at("messages").size(), 3u);
  for (const auto& m : r.at("messages")) EXPECT_FALSE(m.contains("repeat")) << m.dump();
  EXPECT_EQ(pending("me"), 3);
}

// 200 messages of 1.2 KB: each answer stays within the byte budget (its text
// and its structuredContent both), says `more` while more wait, and puts the
// cursor and the instruction first; following the cursors takes all 200
// once, in order.
TEST_F(McpSessionTest, EveryAnswerFitsTheBudgetWithItsCursorFirst) {
  for (int i = 0; i < 200; ++i) enqueue("me", fmt::format("{:03} {}", i, std::string(1200, 'x')));
  Session s("me");
  std::vector<std::string> got;
  ojson args = ojson::object();
  for (int calls = 0; calls < 200; ++calls) {
    ojson r = call(s, "read_messages", args);
    const ojson sc = structured(r);
    const std::string cursor = sc.at("cursor");
    EXPECT_LE(text(r).size(), kAnswerBudget);
    EXPECT_LE(sc.dump().size(), kAnswerBudget);
    EXPECT_EQ(sc.begin().key(), "cursor");
    EXPECT_EQ(std::next(sc.begin()).key(), "instruction");
    EXPECT_EQ(text(r).rfind("cursor " + cursor + "\n", 0), 0u) << text(r).substr(0, 200);
    for (const auto& m : sc.at("messages")) got.push_back(m.at("body").get<std::string>().substr(0, 3));
    if (sc.at("messages").empty()) break;
    EXPECT_GT(sc.at("messages").size(), 1u);
    EXPECT_EQ(sc.at("more"), got.size() < 200) << got.size();
    args = {{"ack", cursor}};
  }
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], fmt::format("{:03}", i));
  EXPECT_EQ(pending("me"), 0);
}

// A body longer than an answer holds comes in parts, each answer within the
// budget, cut between characters (escaped ones too); a part not acknowledged
// comes again as a repeat; any server goes on where the last ack left it;
// the last part's cursor takes the message.
TEST_F(McpSessionTest, AMessageLongerThanAnAnswerComesInPartsWithinTheBudget) {
  std::string body;
  for (int i = 0; body.size() < 60000; ++i) body += fmt::format("{} \"é€\" \x01 🙂 ", i);
  enqueue("me", body);
  enqueue("me", "short");
  std::string got;
  ojson args = ojson::object();
  int parts = 0;
  for (;; ++parts) {
    ASSERT_LT(parts, 100);
    Session s("me");  // a server per call
    ojson r = call(s, "read_messages", args);
    ojson sc = structured(r);
    EXPECT_LE(text(r).size(), kAnswerBudget);
    EXPECT_LE(sc.dump().size(), kAnswerBudget);
    ASSERT_EQ(sc.at("messages").size(), 1u) << sc.dump().substr(0, 300);
    const ojson m = sc.at("messages").at(0);
    if (!m.contains("part")) {
      EXPECT_EQ(m.at("body"), "short");
      break;
    }
    EXPECT_EQ(m.at("part").at("offset"), got.size());
    EXPECT_EQ(m.at("part").at("total"), body.size());
    EXPECT_TRUE(sc.at("more"));
    if (parts == 1) {  // not acknowledged: the same part again, as a repeat
      ojson again = structured(call(s, "read_messages", ojson::object())).at("messages").at(0);
      EXPECT_EQ(again.at("part").at("offset"), m.at("part").at("offset"));
      EXPECT_EQ(again.at("repeat"), true);
    }
    got += m.at("body").get<std::string>();
    args = {{"ack", sc.at("cursor")}};
  }
  EXPECT_EQ(got, body);
  EXPECT_GE(parts, 5);
  EXPECT_EQ(pending("me"), 1);
}

// An answer the server never wrote (its request cancelled) hands nothing out:
// its messages come in the next answer as if for the first time.
TEST_F(McpSessionTest, AnAnswerDroppedUnwrittenLeavesNoRepeats) {
  Session s("me");
  enqueue("me", "one");
  ojson line{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
             {"params", {{"name", "read_messages"}, {"arguments", ojson::object()}}}};
  Work w = s.handle(line, false);
  ASSERT_TRUE(w.job);
  Request request(nullptr, {});
  auto reply = w.job(request);
  // The server runs `handing` only as it writes the line; a dropped answer never runs it.
  ASSERT_TRUE(reply && reply->handing);

  ojson next = call(s, "read_messages", ojson::object());
  ASSERT_EQ(bodies(next), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(structured(next).at("messages").at(0).contains("repeat"));
  EXPECT_EQ(pending("me"), 1);
}

TEST_F(McpSessionTest, AWaitingReadReturnsTheMessageThatArrivesAndACancelledOneReturnsNothing) {
  Session s("me");
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    enqueue("me", "late");
  });
  // The 60 seconds are only an upper bound. The read looks at the spool every 50 ms, so it should
  // return soon after the message lands at about 300 ms.
  ojson r = call(s, "read_messages", {{"wait_seconds", 60}});
  later.join();
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"late"}));

  // Cancelled while it waits: no answer, at once, and nothing handed out.
  ojson req{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
            {"params", {{"name", "read_messages"},
                        {"arguments", {{"wait_seconds", 300}, {"ack", structured(r).at("cursor")}}}}}};
  // The ack in this request takes "late" before the wait begins. Without it the message would come
  // back at once as a repeat, and there would be no waiting read to cancel.
  Work w = s.handle(req, false);
  Request request(nullptr, {});
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    request.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = w.job(request);
  // The canceller refers to the request on this stack, so it must be joined before the test
  // returns.
  canceller.join();
  EXPECT_FALSE(reply.has_value());
  // The read asked for 300 seconds, so ending within 60 shows that the cancellation ended it and
  // not its own deadline. The wide margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// A waiting read whose request has a progressToken says it still waits.
TEST_F(McpSessionTest, AWaitingReadWithAProgressTokenSendsProgress) {
  Session s("me");
  ojson req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
            {"params", {{"name", "read_messages"}, {"arguments", {{"wait_seconds", 300}}}, {"_meta", {{"progressToken", "t1"}}}}}};
  Work w = s.handle(req, false);
  EXPECT_EQ(w.progress_token, "t1");
  // The job's thread adds to the notes while this thread counts them, so both take this lock until
  // the job is joined.
  std::mutex m;
  std::vector<ojson> notes;
  Request request(w.progress_token, [&](const ojson& n) {
    std::lock_guard<std::mutex> lock(m);
    notes.push_back(n);
  });
  std::thread job([&] { (void)w.job(request); });
  // Progress goes out every 3 seconds, so two notes need about 6; the 60 seconds are the limit for
  // a slow machine.
  bool got = test::eventually(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return notes.size() >= 2;
      },
      60s);
  // Cancel and join come before the fatal check: if ASSERT_TRUE returned first, the thread would
  // be destroyed while joinable, which terminates the process.
  request.cancel();
  job.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(notes[0].at("method"), "notifications/progress");
  EXPECT_EQ(notes[0].at("params").at("progressToken"), "t1");
  EXPECT_EQ(notes[0].at("params").at("total"), 300);
  // Progress is the number of whole seconds waited, for instance 3 and then 6, out of the total of
  // 300 asked for.
  EXPECT_LT(notes[0].at("params").at("progress").get<double>(), notes[1].at("params").at("progress").get<double>());
}

// Who holds the perch: a listener (the perch lock alone) keeps the messages
// and the read says so; another reader's instant (the reader lock) makes the
// read try again. Either way nothing is taken.
TEST_F(McpSessionTest, ReadMessagesLeavesTheSpoolToAListenerAndWaitsOutAnotherReader) {
  Session s("me");
  enqueue("me", "for the other");
  fs::path perch = perch_in(home.veskery(), "me");
  // The lock files lie in the perch directory, so it has to exist before the test can hold one.
  ASSERT_TRUE(platform::create_dirs(perch).ok());

  // One lock at a time: each is released when its turn of the loop ends, so the second turn meets
  // the reader lock alone and the read after the loop meets neither.
  for (const char* held : {kPerchLockFile, kReaderLockFile}) {
    auto lock = platform::try_lock_exclusive(perch / held);
    ASSERT_TRUE(lock.ok() && lock->held());
    // A wait of 0 does not mean the same for both. The perch lock is answered at once, while the
    // reader lock is tried again for about 2 seconds before the read gives up.
    ojson r = call(s, "read_messages", {{"wait_seconds", 0}});
    EXPECT_TRUE(bodies(r).empty());
    EXPECT_FALSE(r.contains("isError"));
    const bool listener = std::string(held) == kPerchLockFile;
    EXPECT_EQ(structured(r).at("listener_running"), listener) << held;
    EXPECT_NE(text(r).find(listener ? "a listener is running" : "another reader"), std::string::npos) << text(r);
    EXPECT_EQ(pending("me"), 1);
  }
  ojson r = call(s, "read_messages", ojson::object());
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"for the other"}));
}

// A registry row whose pid lives but is no listener (a listener killed with
// SIGKILL, its pid reused) does not hold the messages back.
TEST_F(McpSessionTest, ALiveProcessThatIsNoListenerDoesNotHoldTheMessagesBack) {
  Session s("me");
  enqueue("me", "for me");
  // The child gives the registry row a pid that is alive for the whole test but holds no perch
  // lock.
  platform::ChildProcess other = test::sleeping_child();
  {
    auto db = open_registry(home.veskery());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(fmt::format("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('me', "
                                     "'127.0.0.1:9', {}, '2026-01-01T00:00:00')",
                                     other.pid())
                             .c_str())
                    .ok());
  }
  // Makes sure the row really misleads: the registry names a live process as the listener. The
  // read must still go by the lock.
  ASSERT_EQ(lookup_pid("me", home.veskery()), other.pid());
  ojson r = call(s, "read_messages", ojson::object());
  EXPECT_EQ(structured(r).at("listener_running"), false);
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"for me"}));
}

// A listener that starts while the server reads all the time starts: the
// reader steps aside, and no start is refused as a duplicate.
TEST_F(McpSessionTest, ListenerStartsAreNeverRefusedBecauseOfAReader) {
  // The reader thread asks for messages without a pause or a wait, so it takes the reader's turn
  // as often as it can while listeners start and stop in the loop below.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    Session r("me");
    ojson req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", "read_messages"}, {"arguments", ojson::object()}}}};
    while (!stop) (void)r.handle_line(req.dump());
  });
  int refused = 0;
  for (int i = 0; i < 15; ++i) {
    test::VeskProcess listener({"poll", "me", "msg"});
    const uint32_t pid = listener.child().pid();
    // Stops waiting as soon as the listener is registered or has exited, so a refused start is
    // noticed without using up the whole 60 seconds.
    bool up = test::eventually(
        [&] { return lookup_pid("me", home.veskery()) == pid || listener.wait(0ms).has_value(); }, 60s);
    if (listener.err().find("DUPLICATE") != std::string::npos) ++refused;
    if (up && !listener.wait(0ms)) {
      EXPECT_EQ(test::run_vesk({"stop", "me"}).status, 0) << listener.err();
    }
    // Each listener must be gone before the next starts, or the old one would itself be the
    // duplicate. The checks in this loop are not fatal ones, because an early return would leave
    // the reader thread unjoined.
    EXPECT_TRUE(listener.wait(60s).has_value()) << listener.err();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(McpSessionTest, BatchesAreAnsweredAsBatchesOnlyInASessionOfTheirVersion) {
  auto init = [](const char* version) {
    return ojson{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                 {"params", {{"protocolVersion", version}, {"capabilities", ojson::object()}}}}
        .dump();
  };
  // Five elements: a request, a notification, a tool call, a bare number and an initialize. The
  // notification gets no answer, so four are expected.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_alarms","arguments":{}}},)"
      R"(5,{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])";
  {
    Session s("me");
    ASSERT_TRUE(s.handle_line(init("2025-03-26")));
    ojson answers = ojson::parse(*s.handle_line(batch));
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    std::vector<std::pair<ojson, int>> got;  // id, error code (0: a result)
    for (const auto& a : answers) got.emplace_back(a.at("id"), a.contains("error") ? a["error"].value("code", 0) : 0);
    // The answers of a batch may come in another order than its calls. Sorting by the dumped id
    // gives 1, 2, 3 and then null, since digits sort before letters.
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.first.dump() < y.first.dump(); });
    // The initialize inside the batch is refused under its own id, and the number 5, which has no
    // id, is refused under null. Neither spoils the two good calls.
    EXPECT_EQ(got, (std::vector<std::pair<ojson, int>>{{1, 0}, {2, 0}, {3, kInvalidRequest}, {nullptr, kInvalidRequest}}));
    // A batch of notifications alone gives no line at all, and an empty batch gives one error
    // object instead of an empty array.
    EXPECT_FALSE(s.handle_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").has_value());
    EXPECT_EQ(ojson::parse(*s.handle_line("[]")).at("error").at("code"), kInvalidRequest);
  }
  // For these sessions the line is refused as a whole: one error with a null id, and no answer for
  // any element.
  for (const char* version : {"2025-06-18", "2024-11-05"}) {
    Session s("me");
    ASSERT_TRUE(s.handle_line(init(version)));
    ojson refused = ojson::parse(*s.handle_line(batch));
    EXPECT_EQ(refused.at("error").at("code"), kInvalidRequest) << version;
    EXPECT_TRUE(refused.at("id").is_null());
  }
}

// A request that names 2026-07-28 in its _meta is served without a session,
// in that revision's terms; the same requests without it are answered as the
// older versions answer them, exactly; a version the server does not serve
// is refused with the versions it does.
TEST_F(McpSessionTest, TheSessionlessRevisionIsServedPerRequestBesideTheOlderOnes) {
  Session s("me");
  const ojson meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                   {"io.modelcontextprotocol/clientCapabilities", ojson::object()},
                   {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}}};
  auto ask = [&](const std::string& method, ojson params) {
    ojson req{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", std::move(params)}};
    return ojson::parse(*s.handle_line(req.dump()));
  };
  ojson discover = ask("server/discover", {{"_meta", meta}}).at("result");
  EXPECT_EQ(discover.at("supportedVersions"),
            (ojson{"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}));
  EXPECT_TRUE(discover.at("capabilities").contains("tools"));
  EXPECT_NE(discover.at("instructions").get<std::string>().find("read_messages"), std::string::npos);

  const ojson modern[] = {discover, ask("ping", {{"_meta", meta}}).at("result"),
                          ask("tools/list", {{"_meta", meta}}).at("result"),
                          ask("tools/call", {{"name", "list_alarms"}, {"arguments", ojson::object()}, {"_meta", meta}})
                              .at("result")};
  for (const ojson& r : modern) {
    EXPECT_EQ(r.at("resultType"), "complete") << r.dump().substr(0, 200);
    EXPECT_EQ(r.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "vesk");
  }
  EXPECT_EQ(modern[2].at("ttlMs"), 0);
  EXPECT_EQ(modern[2].at("cacheScope"), "private");
  EXPECT_EQ(modern[3].at("structuredContent").at("alarms"), ojson::array());

  // The older versions' answers, untouched.
  EXPECT_EQ(ask("ping", ojson::object()).at("result"), ojson::object());
  ojson list = ask("tools/list", ojson::object()).at("result");
  EXPECT_EQ(list.size(), 1u) << list.dump().substr(0, 200);
  ojson called = ask("tools/call", {{"name", "list_alarms"}}).at("result");
  EXPECT_FALSE(called.contains("resultType"));
  EXPECT_FALSE(called.contains("_meta"));
  EXPECT_EQ(ask("initialize", {{"protocolVersion", "2025-11-25"}}).at("result").at("protocolVersion"), "2025-11-25");

  for (const ojson& v : {ojson("2099-01-01"), ojson(20260728)}) {
    ojson refused = ask("tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", v}}}});
    EXPECT_EQ(refused.at("error").at("code"), kUnsupportedProtocolVersion) << refused.dump();
    EXPECT_EQ(refused.at("error").at("data").at("supported"), (ojson{"2026-07-28"}));
    EXPECT_EQ(refused.at("error").at("data").at("requested"), v);
  }
}

TEST_F(McpSessionTest, AlarmsAreSetListedAndCancelled) {
  Session s("me");
  ojson set = call(s, "set_alarm", {{"in", "1h"}, {"message", "stand up"}});
  ASSERT_FALSE(set.contains("isError")) << set.dump();
  int64_t epoch = structured(set).at("target_epoch");
  ojson in_seconds = call(s, "set_alarm", {{"in", 7200}, {"message", "later"}});
  // The second alarm is set no earlier than the first, so its epoch is at least now + 7200, which
  // is the first one's now + 3600 plus 3600 more.
  EXPECT_GE(structured(in_seconds).at("target_epoch").get<int64_t>(), epoch + 3600);

  const ojson alarms = structured(call(s, "list_alarms", ojson::object())).at("alarms");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].at("target_epoch"), epoch);
  EXPECT_EQ(alarms[0].at("message"), "stand up");

  ojson cancel = call(s, "cancel_alarm", {{"epoch", epoch}});
  EXPECT_EQ(structured(cancel).at("cancelled"), 1);
  EXPECT_EQ(structured(call(s, "list_alarms", ojson::object())).at("alarms").size(), 1u);
  // The first cancel removed the only alarm at this epoch, and matching none is an error, not a
  // count of 0.
  EXPECT_TRUE(call(s, "cancel_alarm", {{"epoch", epoch}}).at("isError"));

  // With no listener, a due alarm comes back through read_messages, until acknowledged.
  ASSERT_FALSE(call(s, "set_alarm", {{"at_epoch", 1}, {"message", "overdue"}}).contains("isError"));
  ojson fired = call(s, "read_messages", ojson::object());
  ojson messages = structured(fired).at("messages");
  ASSERT_EQ(messages.size(), 1u) << fired.dump();
  EXPECT_EQ(messages[0].at("type"), "alarm");
  EXPECT_EQ(messages[0].at("body"), "overdue");
  EXPECT_EQ(messages[0].at("target_epoch"), 1);
  EXPECT_EQ(bodies(call(s, "read_messages", ojson::object())), (std::vector<std::string>{"overdue"}));
  // Two answers carried the alarm by now. Acknowledging the earlier one is enough, because both
  // cursors name the same row.
  EXPECT_TRUE(bodies(call(s, "read_messages", {{"ack", structured(fired).at("cursor")}})).empty());
  // Firing removed the overdue alarm from the pending ones; the alarm left is "later".
  EXPECT_EQ(structured(call(s, "list_alarms", ojson::object())).at("alarms").size(), 1u);
}

// Each failure is a result with isError and a text naming the problem, and
// the session goes on; the argument check alone says the same.
TEST_F(McpSessionTest, FailingToolsAnswerIsErrorWithAClearText) {
  // An empty server_id stands for a server started without an id, and says is a piece of text the
  // failure must contain.
  struct Case {
    std::string server_id, tool;
    ojson args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"me", "send_message", {{"to", "a/b"}, {"body", "x"}}, "invalid listener id"},
      {"me", "send_message", {{"to", "bob"}}, "'body' is required"},
      {"me", "send_message", {{"to", "bob"}, {"body", 5}}, "'body' must be a string"},
      {"me", "send_message", {{"to", "bob"}, {"body", "x"}, {"cc", "eve"}}, "unknown argument 'cc'"},
      {"me", "send_message", {{"to", "bob"}, {"body", std::string(17 * 1024 * 1024, 'x')}}, "at most"},
      {"me", "set_alarm", {{"in", "5m"}, {"at_epoch", 1}, {"message", "m"}}, "exactly one"},
      {"me", "set_alarm", {{"in", "soon"}, {"message", "m"}}, "in"},
      {"me", "set_alarm", {{"in", -5}, {"message", "m"}}, "in"},
      {"me", "set_alarm", {{"in", 1.5}, {"message", "m"}}, "'in' must be a duration"},
      {"me", "set_alarm", {{"at_epoch", -1}, {"message", "m"}}, "'at_epoch' must be from 0"},
      {"me", "read_messages", {{"max", 0}}, "'max' must be from 1"},
      {"me", "read_messages", {{"wait_seconds", "long"}}, "whole number"},
      {"me", "read_messages", {{"ack", 3}}, "'ack' must be a string"},
      {"", "read_messages", ojson::object(), "--id"},
      {"", "set_alarm", {{"in", "5m"}, {"message", "m"}}, "--id"},
  };
  for (const auto& c : cases) {
    Session s(c.server_id);
    ojson res = call(s, c.tool, c.args);
    EXPECT_TRUE(res.value("isError", false)) << c.tool << " " << c.args.dump().substr(0, 80);
    EXPECT_NE(text(res).find(c.says), std::string::npos) << c.tool << ": " << text(res);
    EXPECT_TRUE(s.handle_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").has_value());
    // Two kinds of failure lie outside the argument check: a missing server id, because the check
    // is given no server state, and the size limit, which shows only when the message is sent.
    if (!c.server_id.empty() && c.says != "at most") {
      EXPECT_EQ(argument_error(c.tool, c.args), text(res)) << c.tool;
    }
  }
  // No alarm file exists, so none of the refused set_alarm calls stored anything before it failed.
  EXPECT_FALSE(platform::exists(home.pulse("me")));
  EXPECT_EQ(argument_error("set_alarm", {{"in", "5m"}, {"message", "m"}}), std::nullopt);
}

}  // namespace
}  // namespace vesk::mcp
