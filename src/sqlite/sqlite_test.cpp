/*
 * Checks the SQLite layer against real database files, each in a temporary directory of its own.
 * The tests cover typed column reads, error text and rollback, file modes, and the wait for a
 * lock. They lean on scope: a transaction left without a commit undoes its work when its block
 * ends, and WAL side files last only while a connection is open.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace vesk::sqlite {
namespace {

TEST(Sqlite, TypedReadsTellTheWrongType) {
  test::TempDir t;
  auto db = Database::open(t.path() / "t.db");
  ASSERT_TRUE(db.ok());
  // The column has no declared type, so SQLite keeps each value in the storage class it was
  // inserted with.
  ASSERT_TRUE(db->exec("CREATE TABLE t (v)").ok());
  // The bytes c3 28 are stored as text but are invalid UTF-8: c3 needs a continuation byte and 28
  // is none.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (42), ('text'), (x'00ff'), (CAST(x'c328' AS TEXT)), (NULL), (1.5)").ok());
  auto st = db->prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  std::vector<std::pair<std::optional<int64_t>, std::optional<std::string>>> got;
  while (st->step() == Step::Row) got.emplace_back(st->column_int(0), st->column_text(0));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].first, 42);
  EXPECT_EQ(got[0].second, std::nullopt);
  EXPECT_EQ(got[1].second, "text");
  EXPECT_EQ(got[1].first, std::nullopt);
  for (size_t i = 2; i < 6; ++i) EXPECT_FALSE(got[i].first || got[i].second) << i;  // blob, bad UTF-8, NULL, real
}

TEST(Sqlite, ErrorsCarryTheDatabaseMessageAndTransactionsRollBack) {
  test::TempDir t;
  auto db = Database::open(t.path() / "t.db");
  ASSERT_TRUE(db.ok());
  // Preparing compiles the SQL, so the mistake shows here, before any step.
  auto bad = db->prepare("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)").ok());
  {
    auto tx = Transaction::begin_immediate(*db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").ok());
  }  // no commit: rolled back
  {
    auto tx = Transaction::begin_immediate(*db);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Joins every surviving value: had the first insert stayed, this would read "1,2".
  auto st = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_EQ(st->step(), Step::Row);
  EXPECT_EQ(st->column_text(0), "2");
  // SQLite creates a missing file but not its missing directories.
  EXPECT_FALSE(Database::open(t.path() / "no" / "dir" / "x.db").ok());
}

TEST(Sqlite, DatabaseFilesAreOwnerOnly) {
  if (platform::kWindows) GTEST_SKIP() << "Windows keeps access in the per-user directory's ACL, not in file modes";
  test::TempDir t;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  test::write_text(t.path() / "old.db", "");
  fs::permissions(t.path() / "old.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  {
    auto old = Database::open(t.path() / "old.db");
    ASSERT_TRUE(old.ok());
  }
  EXPECT_EQ(fs::status(t.path() / "old.db").permissions() & others, fs::perms::none);

  auto db = Database::open(t.path() / "t.db");
  ASSERT_TRUE(db.ok());
  // The connection must stay open for the checks below, since closing the last one removes the
  // -wal and -shm files.
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1)").ok());
  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) {
    ASSERT_TRUE(fs::exists(t.path() / name)) << name;
    EXPECT_EQ(fs::status(t.path() / name).permissions() & others, fs::perms::none) << name;
  }
}

TEST(Sqlite, ALockedDatabaseIsWaitedForFiveSecondsInAll) {
  test::TempDir t;
  auto holder = Database::open(t.path() / "t.db");
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode = WAL").ok());
  ASSERT_TRUE(holder->exec("CREATE TABLE t (v)").ok());
  auto waiter = Database::open(t.path() / "t.db");
  // WAL allows one writer at a time, so this holds off both statements below until the COMMIT.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  for (const char* sql : {"INSERT INTO t VALUES (1)", "BEGIN IMMEDIATE"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter->exec(sql).ok()) << sql;
    auto waited = std::chrono::steady_clock::now() - start;
    // Accepts 4.9 s up to 7.5 s; two full waits would take 10 s.
    EXPECT_GE(waited, kBusyWait - std::chrono::milliseconds(100)) << sql;
    // The busy handler's wait and the retry share one budget: not twice 5 s.
    EXPECT_LT(waited, kBusyWait + std::chrono::milliseconds(2500)) << sql;
  }
  ASSERT_TRUE(holder->exec("COMMIT").ok());
  // The failed BEGIN left no transaction open, so the same connection can write once the lock is
  // free.
  EXPECT_TRUE(waiter->exec("INSERT INTO t VALUES (2)").ok());
}

}  // namespace
}  // namespace vesk::sqlite
