#include "storage/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "storage/spool/spool.h"

#include "platform/process.h"
#include "platform/system.h"
#include "shortcuts.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::TempHome;

TEST(Registry, RegisterReplaceLookupUnregister) {
  TempHome h;
  fs::path v = veskery_dir();
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
  EXPECT_EQ(lookup_pid("a", v), std::nullopt);
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", v).ok());
  EXPECT_TRUE(fs::is_regular_file(h.veskery() / ".registry"));
  ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", v).ok());
  EXPECT_EQ(lookup_address("a", v), "127.0.0.1:2000");
  EXPECT_EQ(lookup_pid("a", v), platform::current_pid());
  auto rows = list_agents(v);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].started.empty());
  ASSERT_TRUE(unregister_agent("a", platform::current_pid() + 1, v).ok());  // another listener's removal
  EXPECT_EQ(lookup_address("a", v), "127.0.0.1:2000");
  ASSERT_TRUE(unregister_agent("a", platform::current_pid(), v).ok());
  ASSERT_TRUE(unregister_agent("a", platform::current_pid(), v).ok());
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
}

TEST(Registry, ReceiptsColumnTellsOneWayListenersApartAndStaleRemovalIsExact) {
  TempHome h;
  fs::path v = veskery_dir();
  ASSERT_TRUE(register_agent("new", "127.0.0.1:1", v).ok());
  ASSERT_TRUE(register_agent("old", "127.0.0.1:2", v, false).ok());
  EXPECT_TRUE(lookup_endpoint("new", v)->receipts);
  EXPECT_FALSE(lookup_endpoint("old", v)->receipts);
  EXPECT_EQ(lookup_endpoint("old", v)->pid, platform::current_pid());
  // A registry written by a listener that does not know the column gains it, empty.
  {
    TempHome older;
    fs::create_directories(older.veskery());
    auto db = sqlite::Database::open(older.veskery() / ".registry");
    ASSERT_TRUE(db->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
                         "started TEXT NOT NULL); INSERT INTO agents VALUES ('x', '127.0.0.1:3', 5, 's')")
                    .ok());
    auto row = lookup_endpoint("x", older.veskery());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->address, "127.0.0.1:3");
    EXPECT_FALSE(row->receipts);
  }
  // The stale removal deletes only the row it looked at.
  uint32_t self = platform::current_pid();
  ASSERT_TRUE(unregister_stale("new", "127.0.0.1:9", self, v).ok());
  ASSERT_TRUE(unregister_stale("new", "127.0.0.1:1", self + 1, v).ok());
  EXPECT_TRUE(lookup_endpoint("new", v).has_value());
  ASSERT_TRUE(unregister_stale("new", "127.0.0.1:1", self, v).ok());
  EXPECT_FALSE(lookup_endpoint("new", v).has_value());
}

TEST(Registry, PidOutsideU32IsAbsentButAddressStays) {
  TempHome h;
  fs::path v = veskery_dir();
  for (const char* pid : {"-1", "4294967296", "1.5"}) {
    auto db = open_registry(v);
    std::string sql = std::string("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('a', '127.0.0.1:1', ") + pid + ", 's')";
    ASSERT_TRUE(db->exec(sql.c_str()).ok());
    EXPECT_EQ(lookup_pid("a", v), std::nullopt) << pid;
    EXPECT_EQ(lookup_address("a", v), "127.0.0.1:1");
  }
}

// A kept reader reads the registry as it is at each lookup: a row made after
// it opened, a row re-registered at a new address, a row removed, and a
// registry removed and made anew behind its back. A missing registry has no
// rows and the reader does not create it.
TEST(Registry, KeptReaderSeesEveryChangeMadeBeforeEachLookup) {
  TempHome h;
  fs::path v = veskery_dir();
  uint32_t self = platform::current_pid();
  auto kept = std::make_unique<RegistryReader>(v);
  RegistryReader& reader = *kept;
  EXPECT_EQ(reader.lookup_endpoint("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(h.veskery() / ".registry"));
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", v).ok());
  EXPECT_EQ(reader.lookup_endpoint("a")->address, "127.0.0.1:1000");
  ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", v, false).ok());
  auto row = reader.lookup_endpoint("a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->address, "127.0.0.1:2000");
  EXPECT_FALSE(row->receipts);
  EXPECT_EQ(row->pid, self);
  ASSERT_TRUE(unregister_agent("a", self, v).ok());
  EXPECT_EQ(reader.lookup_endpoint("a"), std::nullopt);

  ASSERT_TRUE(register_agent("b", "127.0.0.1:3000", v).ok());
  EXPECT_EQ(reader.lookup_endpoint("b")->address, "127.0.0.1:3000");
  // A registry removed and made anew is read afresh (Windows lets no one
  // remove a database file that SQLite holds open).
  if (!platform::kWindows) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(h.veskery() / (std::string(".registry") + suffix));
    ASSERT_TRUE(register_agent("b", "127.0.0.1:4000", v).ok());
    EXPECT_EQ(reader.lookup_endpoint("b")->address, "127.0.0.1:4000");
  }
  // While the reader is kept, the one-off lookups and writers go on as before.
  ASSERT_TRUE(register_agent("c", "127.0.0.1:5000", v).ok());
  EXPECT_EQ(lookup_address("c", v), "127.0.0.1:5000");
  EXPECT_EQ(reader.lookup_endpoint("c")->address, "127.0.0.1:5000");
  // The lookups, the kept reader's last, leave no -wal or -shm file behind.
  kept.reset();
  EXPECT_EQ(lookup_address("c", v), "127.0.0.1:5000");
  EXPECT_FALSE(fs::exists(h.veskery() / ".registry-wal"));
  EXPECT_FALSE(fs::exists(h.veskery() / ".registry-shm"));
}

TEST(Registry, UnopenableRegistryIsAbsentForLookupsAndAnErrorOtherwise) {
  TempHome h;
  fs::create_directories(h.veskery() / ".registry");
  fs::path v = veskery_dir();
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
  EXPECT_EQ(lookup_pid("a", v), std::nullopt);
  EXPECT_EQ(RegistryReader(v).lookup_endpoint("a"), std::nullopt);
  EXPECT_FALSE(register_agent("a", "127.0.0.1:1", v).ok());
  EXPECT_FALSE(unregister_agent("a", 1, v).ok());
  EXPECT_FALSE(list_agents(v).ok());
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Listeners of a fresh home start at the same moment: the first writers race
// to switch the new file to WAL and create the table, and none may fail.
TEST(Registry, SimultaneousFirstRegistrationsAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    test::TempHome h;
    fs::path v = veskery_dir();
    constexpr int kWriters = 6;
    std::atomic<int> ready{0};
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        std::string id = "agent" + std::to_string(i);
        if (auto s = register_agent(id, "127.0.0.1:1", v); !s) errors[i] = "register: " + s.error().text;
        if (auto s = enqueue_message("shared", id, "x", v); !s) errors[i] += " enqueue: " + s.error().text;
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) ASSERT_EQ(e, "") << "round " << round;
    ASSERT_EQ(list_agents(v)->size(), size_t{kWriters});
  }
}

}  // namespace
}  // namespace vesk
