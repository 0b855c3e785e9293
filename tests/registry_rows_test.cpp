// Black-box tests of the agent registry as listeners and `vesk agents` use
// it: the start time of a row, whatever zone its listener and its reader run
// in, rows an earlier version wrote, and a registry another process holds
// locked for longer than one try waits.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "listener_fixture.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "sqlite/sqlite.h"
#include "storage/veskery/layout.h"

namespace vesk::test {
namespace {

using json = nlohmann::json;

class RegistryRowsTest : public ListenerTest {
 protected:
  fs::path registry() { return home.veskery() / ".registry"; }
  static size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // started and started_epoch as the row holds them.
  std::pair<std::string, std::optional<int64_t>> stored_start(const std::string& id) {
    auto db = sqlite::Database::open(registry());
    EXPECT_TRUE(db.ok());
    if (!db) return {};
    auto st = db->prepare("SELECT started, started_epoch FROM agents WHERE id = ?1");
    EXPECT_TRUE(st.ok());
    if (!st || !st->bind(1, id) || st->step() != sqlite::Step::Row) return {};
    return {st->column_text(0).value_or(""), st->column_int(1)};
  }
  // The started_epoch `vesk agents --json` shows for each id, read in `tz`.
  std::map<std::string, json> started_epochs(const std::string& tz) {
    RunResult r = run_vesk({"agents", "--json"}, {{"TZ", tz}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, json> out;
    for (const auto& row : json::parse(r.out, nullptr, false)) out[row.at("id")] = row.at("started_epoch");
    return out;
  }
  static std::string utc_text(int64_t epoch) {
    auto tm = platform::utc_time(epoch);
    char buf[32];
    return tm ? std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*tm)) : "";
  }
  // Holds the registry's write lock from this process, as a long
  // transaction of another program would, until released.
  struct HeldRegistry {
    std::optional<sqlite::Database> db;
    explicit HeldRegistry(const fs::path& file) {
      auto opened = sqlite::Database::open(file);
      EXPECT_TRUE(opened.ok());
      if (opened && opened->exec("BEGIN IMMEDIATE")) db.emplace(std::move(*opened));
      EXPECT_TRUE(db.has_value()) << "the registry could not be locked";
    }
    void release() {
      if (db) (void)db->exec("ROLLBACK");
      db.reset();
    }
    ~HeldRegistry() { release(); }
  };
};

// The row keeps the local text with its Pacific label, as written in the
// listener's zone, and the instant beside it: every reader, in any zone,
// gets the instant the listener started, and the table shows it in the
// reader's zone.
TEST_F(RegistryRowsTest, StartTimesReadBackToTheSameInstantInEveryZone) {
  if (platform::kWindows) GTEST_SKIP() << "TZ names a zone of the tz database only on POSIX systems";
  struct Zone {
    std::string id, tz;
    std::vector<std::pair<std::string, int64_t>> labels;  // label and the offset it stands for
  } zones[] = {
      {"tokyo", "Asia/Tokyo", {{"PT", 9 * 3600}}},
      {"angeles", "America/Los_Angeles", {{"PST", -8 * 3600}, {"PDT", -7 * 3600}}},
      {"utc", "UTC", {{"PT", 0}}},
  };
  const int64_t before = now_secs();
  std::vector<std::unique_ptr<VeskProcess>> listeners;
  for (const Zone& z : zones) listeners.push_back(start_ready(z.id, {}, {{"TZ", z.tz}}));
  const int64_t after = now_secs();

  for (const std::string reader : {"Europe/Berlin", "Asia/Tokyo", "America/Los_Angeles"}) {
    auto epochs = started_epochs(reader);
    for (const Zone& z : zones) {
      ASSERT_TRUE(epochs[z.id].is_number_integer()) << z.id << " read in " << reader;
      EXPECT_GE(epochs[z.id].get<int64_t>(), before) << z.id << " read in " << reader;
      EXPECT_LE(epochs[z.id].get<int64_t>(), after) << z.id << " read in " << reader;
    }
  }
  RunResult table = run_vesk({"agents"}, {{"TZ", "UTC"}});
  for (const Zone& z : zones) {
    auto [text, epoch] = stored_start(z.id);
    ASSERT_TRUE(epoch.has_value()) << z.id;
    ASSERT_EQ(text.size(), 19 + 1 + (text.ends_with("PT") ? 2 : 3)) << text;
    std::string iso = text.substr(0, 19);
    iso[10] = 'T';
    auto as_utc = parse_iso_datetime(iso + "Z");
    ASSERT_TRUE(as_utc.has_value()) << text;
    bool labelled = false;
    for (const auto& [label, offset] : z.labels)
      if (text.ends_with(" " + label)) labelled = *as_utc - *epoch == offset;
    EXPECT_TRUE(labelled) << z.id << ": " << text << " for " << *epoch;
    EXPECT_NE(table.out.find(utc_text(*epoch) + "  live"), std::string::npos) << table.out;
  }
}

// A registry an earlier version made, with four columns and rows that have
// no epoch: a new listener adds the column and registers; the old rows read
// by their labels.
TEST_F(RegistryRowsTest, RowsWithoutAnEpochStillRead) {
  fs::create_directories(home.veskery());
  {
    auto db = sqlite::Database::open(registry());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
                 "started TEXT NOT NULL); "
                 "INSERT INTO agents VALUES ('winter', '127.0.0.1:9', 0, '2026-01-05 09:04:07 PST'); "
                 "INSERT INTO agents VALUES ('summer', '127.0.0.1:9', 0, '2026-07-05 09:04:07 PDT')"));
  }
  const int64_t before = now_secs();
  auto l = start_ready("new");
  const int64_t after = now_secs();
  auto epochs = started_epochs("UTC");
  EXPECT_EQ(epochs["winter"], 1767632647);
  EXPECT_EQ(epochs["summer"], 1783267447);
  ASSERT_TRUE(epochs["new"].is_number_integer());
  EXPECT_GE(epochs["new"].get<int64_t>(), before);
  EXPECT_LE(epochs["new"].get<int64_t>(), after);
  RunResult table = run_vesk({"agents"}, {{"TZ", "UTC"}});
  EXPECT_NE(table.out.find("2026-01-05 17:04:07  stale"), std::string::npos) << table.out;
}

// Another process holds the registry's write lock for longer than one try
// waits (sqlite::kBusyWait): a start goes on trying and says what is held,
// and registers once the lock is gone; a stop closes its endpoint, goes on
// trying and removes its row once the lock is gone.
TEST_F(RegistryRowsTest, ARegistryHeldPastTheBusyTimeOutDelaysAStartAndAStopButStopsNeither) {
  fs::create_directories(home.veskery());
  ASSERT_TRUE(open_registry(home.veskery()).ok());
  // The holder is this process; Linux names it.
  const std::string holder = platform::kWindows ? "" : fmt::format("; held by pid {}, ", platform::current_pid());
  const std::string held =
      fmt::format("REGISTRY:L {} is locked by another connection (database is locked{}", path_text(registry()), holder);
  {
    HeldRegistry lock(registry());
    auto l = start("L");
    // Said only after one try waited out the busy time-out.
    ASSERT_TRUE(l->wait_err("); registering is tried again for up to 60 s")) << l->err();
    EXPECT_NE(l->err().find(held), std::string::npos) << l->err();
    EXPECT_FALSE(registered("L"));
    lock.release();
    ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); })) << l->err();
    // Reachable again (a slow receipt, under Wine, leaves it to the spool).
    RunResult sent = run_vesk({"send", "L", "after the lock"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(l->wait_out("after the lock"));

    HeldRegistry again(registry());
    VeskProcess stop({"stop", "L", "--timeout", "600"});
    ASSERT_TRUE(l->wait_err("); its row is removed as soon as it can be, for up to 30 s")) << l->err();
    EXPECT_EQ(count_of(l->err(), held), 2u) << l->err();
    // Meanwhile the endpoint is closed: a sender stores the message itself.
    sent = run_vesk({"send", "L", "while it stops"});
    EXPECT_EQ(sent.out, "spooled\n") << sent.err;
    EXPECT_TRUE(registered("L"));
    again.release();
    EXPECT_EQ(stop.wait(), 0) << stop.err();
    EXPECT_EQ(l->wait(), 0) << l->err();
    EXPECT_NE(l->err().find("TERMINATED:L"), std::string::npos) << l->err();
  }
  EXPECT_FALSE(registered("L"));
  EXPECT_EQ(waiting("L"), 1u);
}

}  // namespace
}  // namespace vesk::test
