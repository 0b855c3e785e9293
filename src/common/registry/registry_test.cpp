/*
 * Tests the registry on a real database in a temporary home: replacing and removing a row, pids
 * that do not fit 32 bits, and a registry that cannot be opened.
 */
#include "common/registry/registry.h"

#include <gtest/gtest.h>

#include "common/veskery/layout.h"
#include "platform/process.h"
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
  // The same id again must replace the first row, hence the single row expected below.
  ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", v).ok());
  EXPECT_EQ(lookup_address("a", v), "127.0.0.1:2000");
  EXPECT_EQ(lookup_pid("a", v), platform::current_pid());
  auto rows = list_agents(v);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].started.empty());
  ASSERT_TRUE(unregister_agent("a", v).ok());
  ASSERT_TRUE(unregister_agent("a", v).ok());
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
}

TEST(Registry, PidOutsideU32IsAbsentButAddressStays) {
  TempHome h;
  fs::path v = veskery_dir();
  // One below the range, one above it, and a fraction, which SQLite keeps as a real even in an
  // INTEGER column.
  for (const char* pid : {"-1", "4294967296", "1.5"}) {
    auto db = open_registry(v);
    std::string sql = std::string("INSERT OR REPLACE INTO agents VALUES ('a', '127.0.0.1:1', ") + pid + ", 's')";
    ASSERT_TRUE(db->exec(sql.c_str()).ok());
    EXPECT_EQ(lookup_pid("a", v), std::nullopt) << pid;
    EXPECT_EQ(lookup_address("a", v), "127.0.0.1:1");
  }
}

TEST(Registry, UnopenableRegistryIsAbsentForLookupsAndAnErrorOtherwise) {
  TempHome h;
  // A directory in the database's place makes every open fail while the path still exists, so
  // list_agents cannot take its shortcut for a missing registry.
  fs::create_directories(h.veskery() / ".registry");
  fs::path v = veskery_dir();
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
  EXPECT_EQ(lookup_pid("a", v), std::nullopt);
  EXPECT_FALSE(register_agent("a", "127.0.0.1:1", v).ok());
  EXPECT_FALSE(unregister_agent("a", v).ok());
  EXPECT_FALSE(list_agents(v).ok());
}

}  // namespace
}  // namespace vesk
