#include "storage/spool/spool.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/clock.h"
#include "foundation/fatal.h"
#include "message/wire.h"
#include "spool_texts.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::TempHome;

// Runs SQL on the id's spool from a connection of the test's own.
void sql(const TempHome& h, const std::string& id, const std::string& statement) {
  auto db = open_spool(h.veskery(), id);
  ASSERT_TRUE(db.ok()) << db.error().text;
  ASSERT_TRUE(db->exec(statement.c_str()).ok()) << db->last_error();
}

int64_t scalar(const TempHome& h, const std::string& id, const char* query) {
  auto db = open_spool(h.veskery(), id);
  auto st = db->prepare(query);
  EXPECT_EQ(st->step(), sqlite::Step::Row);
  return st->column_int(0).value_or(-1);
}

TEST(Spool, FirstEnqueueCreatesPerchFileRowAndMarker) {
  TempHome h;
  ASSERT_TRUE(enqueue_message("bob", "", "hello", veskery_dir()).ok());
  EXPECT_TRUE(fs::exists(h.perch("bob") / "spool.db"));
  EXPECT_TRUE(fs::exists(h.perch("bob") / ".has-messages"));
  EXPECT_EQ(scalar(h, "bob", "SELECT count(*) FROM messages WHERE delivered=0 AND deferred=0 AND ttl_seconds=0 AND from_id=''"), 1);
  EXPECT_EQ(scalar(h, "bob", "SELECT count(*) FROM pragma_table_info('messages')"), 11);
  auto mode = open_spool(h.veskery(), "bob")->prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode->step(), sqlite::Step::Row);
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(Spool, DrainsFrameCountPeekAndMark) {
  TempHome h;
  fs::path v = veskery_dir();
  EXPECT_TRUE(take_undelivered("a", v)->empty());
  EXPECT_EQ(*count_pending("a", v), 0);
  ASSERT_TRUE(enqueue_message("a", "A", "B", v).ok());
  ASSERT_TRUE(enqueue_message("a", "", "C", v).ok());
  sql(h, "a", "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('d', 'held', 1, 1)");
  EXPECT_EQ(*count_pending("a", v), 2);
  auto peek = peek_undelivered("a", v);
  ASSERT_EQ(peek->size(), 3u);
  EXPECT_EQ((*peek)[2].message.body, "held");
  auto texts = take_undelivered("a", v);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:A\nB", "C"}));
  EXPECT_TRUE(take_undelivered("a", v)->empty());
  EXPECT_EQ(*count_pending("a", v), 0);
  ASSERT_TRUE(enqueue_message("a", "A", "B2", v).ok());
  ASSERT_TRUE(enqueue_message("a", "", "C2", v).ok());
  KeptSpool spool(v, "a");
  auto timed = spool.begin_drain();
  ASSERT_EQ(timed->rows().size(), 2u);
  EXPECT_EQ(timed->rows()[0].message.sender, "A");
  EXPECT_EQ(timed->rows()[0].message.body, "B2");
  EXPECT_EQ(timed->rows()[1].message.sender, "");
  EXPECT_NEAR(static_cast<double>(timed->rows()[1].created_at), static_cast<double>(now_secs()), 5);
}

TEST(Spool, ExpiryBoundaries) {
  // The edge row ends exactly at the second of the check: a slow run that
  // crosses into the next second mid-way starts again in a fresh home.
  for (int attempt = 1;; ++attempt) {
    TempHome h;
    int64_t now = now_secs();
    // Alive: ends exactly now, ttl 0 and negative. Expired: ended a second ago.
    sql(h, "a", "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                "('', 'edge', " + std::to_string(now - 60) + ", 60), ('', 'old', " + std::to_string(now - 61) +
                ", 60), ('', 'zero', 0, 0), ('', 'neg', 0, -5)");
    int64_t pending = *count_pending("a", h.veskery());
    int64_t stored = scalar(h, "a", "SELECT count(*) FROM messages");  // counting purges nothing
    auto peek = peek_undelivered("a", h.veskery());
    if (now_secs() != now && attempt < 5) continue;
    EXPECT_EQ(pending, 3);
    EXPECT_EQ(stored, 4);
    ASSERT_EQ(peek->size(), 3u);
    EXPECT_EQ(scalar(h, "a", "SELECT count(*) FROM messages WHERE body='old'"), 0);
    break;
  }
}

TEST(Spool, UnreadableRowsAreSkippedAndStayWaiting) {
  TempHome h;
  sql(h, "a", "INSERT INTO messages (from_id, body, created_at) VALUES ('', x'6869', 1), ('', CAST(x'ff' AS TEXT), 1), "
              "('ok', 'fine', 1)");
  auto texts = take_undelivered("a", h.veskery());
  EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:ok\nfine"}));
  EXPECT_EQ(scalar(h, "a", "SELECT count(*) FROM messages WHERE delivered=0"), 2);
}

TEST(Spool, OlderTableGainsColumnsAndBadFilesGiveErrors) {
  TempHome h;
  fs::create_directories(h.perch("old"));
  {
    auto db = sqlite::Database::open(h.perch("old") / "spool.db");
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'legacy', 1)")
                    .ok());
  }
  EXPECT_EQ(*count_pending("old", h.veskery()), 1);
  EXPECT_EQ(scalar(h, "old", "SELECT delivered + deferred FROM messages WHERE alarm_key IS NULL"), 0);
  // It also gains the partial indexes that keep drains off delivered history.
  EXPECT_EQ(
      scalar(h, "old", "SELECT count(*) FROM sqlite_master WHERE name IN ('messages_undelivered', 'messages_expiring')"),
      2);
  test::write_text(h.perch("junk") / "spool.db", std::string(4096, 'j'));
  EXPECT_FALSE(enqueue_message("junk", "", "x", h.veskery()).ok());
  EXPECT_FALSE(fs::exists(h.perch("junk") / ".has-messages"));  // no insert, no marker
  EXPECT_FALSE(take_undelivered("junk", h.veskery()).ok());
  test::write_text(h.veskery() / "file-perch", "");
  EXPECT_FALSE(enqueue_message("file-perch", "", "x", h.veskery()).ok());
  EXPECT_THROW((void)enqueue_message("../evil", "", "x", h.veskery()), InvalidId);
}

// What a reader (`vesk mcp`) keeps with the rows, on a table older than the
// column: a row written out and not taken drains as handed, from any
// connection; a take by name counts only what it marked itself, and marks
// nothing when its check refuses the rows' ids.
TEST(Spool, HandedRowsAndTakesByNameWorkOnAnOlderTable) {
  TempHome h;
  fs::create_directories(h.perch("old"));
  {
    auto db = sqlite::Database::open(h.perch("old") / "spool.db");
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'one', 1), ('x', 'two', 1)")
                    .ok());
  }
  KeptSpool a(h.veskery(), "old");
  auto first = a.begin_drain();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->rows().size(), 2u);
  EXPECT_FALSE(first->rows()[0].handed);
  ASSERT_TRUE(a.mark_handed({first->rows()[0].row_id}).ok());

  KeptSpool b(h.veskery(), "old");
  auto again = b.begin_drain();
  ASSERT_EQ(again->rows().size(), 2u);
  EXPECT_TRUE(again->rows()[0].handed);
  EXPECT_FALSE(again->rows()[1].handed);
  EXPECT_EQ(again->rows()[0].message.id, "row-1");

  std::vector<std::optional<std::string>> seen;
  auto refused = b.take_rows_if({1, 2, 99}, [&](const auto& ids) {
    seen = ids;
    return false;
  });
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"row-1", "row-2", std::nullopt}));
  EXPECT_EQ(*count_pending("old", h.veskery()), 2);
  auto accept = [](const auto&) { return true; };
  EXPECT_EQ(*b.take_rows_if({1}, accept), std::optional<int64_t>(1));
  EXPECT_EQ(*a.take_rows_if({1, 2}, accept), std::optional<int64_t>(1));  // row 1 was taken already
  EXPECT_EQ(*count_pending("old", h.veskery()), 0);
}

TEST(Spool, AnAlarmKeyIsStoredOnce) {
  TempHome h;
  fs::path v = h.veskery();
  using Stored = std::vector<bool>;
  EXPECT_EQ(*enqueue_alarms("a", {{"a", "TIMED PULSE one", "k1"}}, v), Stored{true});
  EXPECT_EQ(*enqueue_alarms("a", {{"a", "TIMED PULSE one again", "k1"}, {"a", "TIMED PULSE two", "k2"}}, v),
            (Stored{false, true}));
  ASSERT_EQ(take_undelivered("a", v)->size(), 2u);
  EXPECT_EQ(*enqueue_alarms("a", {{"a", "after delivery", "k1"}, {"a", "TIMED PULSE three", "k3"}}, v),
            (Stored{false, true}));
  ASSERT_TRUE(enqueue_message("a", "x", "plain messages carry no key", v).ok());
  ASSERT_TRUE(enqueue_message("a", "x", "plain messages carry no key", v).ok());
  auto rows = peek_undelivered("a", v);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].message.sender, "a");
  EXPECT_EQ((*rows)[0].message.body, "TIMED PULSE three");
  EXPECT_EQ(scalar(h, "a", "SELECT count(*) FROM messages WHERE alarm_key = 'k1'"), 1);
  // A spool that cannot be read takes nothing and touches no marker.
  test::write_text(h.perch("junk") / "spool.db", std::string(4096, 'j'));
  EXPECT_FALSE(enqueue_alarms("junk", {{"junk", "b", "k"}}, v).ok());
  EXPECT_FALSE(fs::exists(h.perch("junk") / ".has-messages"));
}

// Stores are idempotent on the message id, whoever stores first: the sender's
// fallback, the listener's store, or the record of a message the listener
// wrote straight out.
TEST(Spool, AMessageIdIsStoredOnce) {
  TempHome h;
  fs::path v = h.veskery();
  ASSERT_TRUE(enqueue_message("a", "x", "hi", v, "m1").ok());
  ASSERT_TRUE(enqueue_message("a", "x", "hi", v, "m1").ok());  // a repeat is no error
  KeptSpool spool(v, "a");
  ASSERT_TRUE(spool.enqueue("x", "hi", "m1").ok());
  EXPECT_EQ(scalar(h, "a", "SELECT count(*) FROM messages WHERE message_id = 'm1'"), 1);
  // Written straight out: kept as delivered, and a stored copy is marked.
  ASSERT_TRUE(spool.record_written({{{"y", "direct", "m2"}}}).ok());
  ASSERT_TRUE(enqueue_message("a", "y", "direct", v, "m2").ok());
  // One batch: a stored copy marked, a fired alarm kept under its key.
  ASSERT_TRUE(
      spool.record_written({{{"x", "hi", "m1"}}, {{"a", "TIMED PULSE (target=t; fired=f): w", "k0"}, true}}).ok());
  EXPECT_EQ(scalar(h, "a", "SELECT count(*) FROM messages"), 3);
  EXPECT_EQ(*count_pending("a", v), 0);
  EXPECT_EQ(*enqueue_alarms("a", {{"a", "fired again after a kill", "k0"}}, v), std::vector<bool>{false});

  // Every drained row carries an id: its own, an alarm's key, or one made of
  // its row id for a row of an older version.
  ASSERT_TRUE(enqueue_message("a", "x", "new", v).ok());
  ASSERT_EQ(*enqueue_alarms("a", {{"a", "TIMED PULSE (target=t; fired=f): m", "k1"}}, v), std::vector<bool>{true});
  sql(h, "a", "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'legacy', 1)");
  auto drain = spool.begin_drain();
  ASSERT_TRUE(drain.ok());
  ASSERT_EQ(drain->rows().size(), 3u);  // the delivered rows are history
  EXPECT_EQ(drain->rows()[0].message.id.size(), 32u);
  EXPECT_EQ(drain->rows()[1].message.id, "k1");
  EXPECT_EQ(drain->rows()[2].message.id, "row-" + std::to_string(drain->rows()[2].row_id));
}

// The listener's kept connection: what it stores, counts and drains agrees
// with the free operations; a wake learns of other writers' commits from
// data_version alone; a spool.db replaced under it is opened afresh, and a
// mark never lands on a row of the replacement (mark_rows of rows read
// through the old connection is refused).
TEST(Spool, KeptSpoolSeesOtherWritersAndReplacedFiles) {
  TempHome h;
  fs::path v = veskery_dir();
  KeptSpool spool(v, "k");
  EXPECT_TRUE(spool.changed());
  ASSERT_TRUE(spool.enqueue("A", "own").ok());
  EXPECT_TRUE(fs::exists(h.perch("k") / ".has-messages"));
  ASSERT_TRUE(enqueue_message("k", "", "other", v).ok());
  EXPECT_EQ(*spool.count_pending(), 2);
  EXPECT_EQ(*count_pending("k", v), 2);

  auto drain = spool.begin_drain();
  ASSERT_TRUE(drain.ok()) << drain.error().text;
  ASSERT_EQ(drain->rows().size(), 2u);
  EXPECT_EQ(drain->rows()[0].message.sender, "A");
  EXPECT_EQ(drain->rows()[1].message.body, "other");
  for (const auto& row : drain->rows()) ASSERT_TRUE(drain->mark_delivered(row.row_id).ok());
  EXPECT_EQ(*count_pending("k", v), 0);
  EXPECT_FALSE(spool.changed());
  EXPECT_FALSE(spool.changed());

  ASSERT_TRUE(enqueue_message("k", "", "late", v).ok());
  EXPECT_TRUE(spool.changed());
  auto late = spool.begin_drain();
  ASSERT_EQ(late->rows().size(), 1u);
  EXPECT_FALSE(spool.changed());
  ASSERT_TRUE(spool.enqueue("B", "own again").ok());
  EXPECT_TRUE(spool.changed());

  // Replaced: the file the rows came from is gone, a new one holds a row
  // under the same id.
  if (platform::kWindows) GTEST_SKIP() << "Windows lets no one remove a database file SQLite holds open";
  const uint64_t made = spool.connection();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(h.perch("k") / (std::string("spool.db") + suffix));
  ASSERT_TRUE(enqueue_message("k", "", "fresh", v).ok());
  (void)late->mark_delivered(late->rows()[0].row_id);
  EXPECT_EQ(*count_pending("k", v), 1);
  EXPECT_TRUE(spool.changed());
  auto fresh = spool.begin_drain();
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->rows().size(), 1u);
  EXPECT_EQ(fresh->rows()[0].message.body, "fresh");
  EXPECT_NE(spool.connection(), made);
  EXPECT_FALSE(spool.mark_rows(made, {late->rows()[0].row_id, fresh->rows()[0].row_id}).ok());
  EXPECT_EQ(*count_pending("k", v), 1);
  EXPECT_TRUE(spool.mark_rows(spool.connection(), {fresh->rows()[0].row_id}).ok());
  EXPECT_EQ(*count_pending("k", v), 0);
}

// Several threads and two other processes enqueue while two threads drain:
// every message comes out exactly once, in enqueue order per sender.
TEST(Spool, ConcurrentWritersAndDrainersLoseNothing) {
  TempHome h;
  fs::path v = veskery_dir();
  constexpr int kThreads = 3, kPerThread = 60, kProcesses = 2, kPerProcess = 12;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        ASSERT_TRUE(enqueue_message("sink", "t" + std::to_string(t), std::to_string(i), v).ok());
    });
  for (int p = 0; p < kProcesses; ++p)
    writers.emplace_back([p] {
      for (int i = 0; i < kPerProcess; ++i) {
        auto r = test::run_vesk({"send", "sink", "--from", "p" + std::to_string(p), std::to_string(i)});
        ASSERT_EQ(r.out, "spooled\n") << r.err;
      }
    });
  std::atomic<bool> writing{true};
  std::mutex m;
  std::vector<std::string> taken;
  auto drainer = [&] {
    while (true) {
      bool last = !writing.load();
      auto got = take_undelivered("sink", v);
      ASSERT_TRUE(got.ok()) << got.error().text;
      std::lock_guard<std::mutex> lock(m);
      taken.insert(taken.end(), got->begin(), got->end());
      if (last) break;
    }
  };
  std::thread d1(drainer), d2(drainer);
  for (auto& w : writers) w.join();
  writing = false;
  d1.join();
  d2.join();
  std::map<std::string, std::vector<int>> per_sender;
  for (const auto& t : taken) {
    auto [sender, body] = split_reply_to(t);
    per_sender[sender].push_back(std::stoi(body));
  }
  ASSERT_EQ(taken.size(), size_t{kThreads * kPerThread + kProcesses * kPerProcess});
  for (const auto& [sender, seq] : per_sender) {
    int expected = sender[0] == 't' ? kPerThread : kPerProcess;
    ASSERT_EQ(seq.size(), size_t(expected)) << sender;
    // Two drainers interleave their batches, so order is checked by sorting
    // rows by spool id below; here every number appears exactly once.
    std::vector<int> sorted = seq;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < expected; ++i) ASSERT_EQ(sorted[i], i) << sender;
  }
  // The spool ids keep each sender's enqueue order.
  auto db = open_spool(v, "sink");
  auto st = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
  std::map<std::string, int> next;
  while (st->step() == sqlite::Step::Row) {
    std::string from = *st->column_text(0);
    EXPECT_EQ(std::stoi(*st->column_text(1)), next[from]++) << from;
  }
  EXPECT_EQ(scalar(h, "sink", "SELECT count(*) FROM messages WHERE delivered=0"), 0);
}

}  // namespace
}  // namespace vesk
