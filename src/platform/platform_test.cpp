#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace vesk::platform {
namespace {

using test::TempDir;

TEST(Fs, CreateDirsMakesPrivateParentsAndAcceptsExisting) {
  TempDir t;
  fs::path deep = t.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep).ok());
  EXPECT_TRUE(create_dirs(deep).ok());
  for (fs::path p : {t.path() / "a", deep})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  ASSERT_TRUE(write_file(t.path() / "f", "x").ok());
  EXPECT_FALSE(create_dirs(t.path() / "f").ok());
  EXPECT_FALSE(create_dirs(t.path() / "f" / "under").ok());
}

TEST(Fs, WholeFileWriteReadRenameAndMtime) {
  TempDir t;
  EXPECT_FALSE(modified_time(t.path() / "none").has_value());
  EXPECT_FALSE(read_file(t.path() / "none").ok());
  ASSERT_TRUE(write_file(t.path() / "a", std::string("x\0y", 3)).ok());
  EXPECT_EQ(*read_file(t.path() / "a"), std::string("x\0y", 3));
  ASSERT_TRUE(write_file(t.path() / "b", "new").ok());
  ASSERT_TRUE(rename_replace(t.path() / "b", t.path() / "a").ok());
  EXPECT_EQ(*read_file(t.path() / "a"), "new");
  EXPECT_TRUE(flush_to_disk(t.path() / "a").ok());
  EXPECT_TRUE(modified_time(t.path() / "a").has_value());
  EXPECT_FALSE(remove_file(t.path() / "b"));
}

TEST(Fs, ExclusiveLockExcludesOtherHandlesUntilReleased) {
  TempDir t;
  fs::path p = t.path() / "x.lock";
  auto first = lock_exclusive(p);
  ASSERT_TRUE(first.ok() && first->held());
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = try_lock_exclusive(p);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->held());
  first->unlock();
  auto third = try_lock_exclusive(p);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  FileLock moved = std::move(*third);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(try_lock_exclusive(p)->held());
  EXPECT_FALSE(lock_exclusive(t.path() / "no" / "dir.lock").ok());
}

TEST(Process, LivenessProbe) {
  EXPECT_TRUE(process_alive(current_pid()));
  EXPECT_TRUE(process_alive(1));  // another user's process still counts
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(uint64_t{1} << 40));
  auto dead = spawn_and_wait("/bin/true", {}, {});
  ASSERT_TRUE(dead.ok());
}

TEST(Process, TableKnowsThisProcessAndItsParent) {
  auto table = process_table();
  ASSERT_TRUE(table.has_value());
  auto self = table->find(current_pid());
  ASSERT_NE(self, table->end());
  EXPECT_NE(self->second.parent_pid, 0u);
  EXPECT_EQ(self->second.image_name, "vesk_unit_tests");
}

TEST(Process, SpawnAndWaitReportsStatusSignalAndStartFailure) {
  EXPECT_EQ(*spawn_and_wait("/bin/sh", {"-c", "exit 42"}, {}), 42);
  EXPECT_EQ(*spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {}), 128 + 15);
  auto missing = spawn_and_wait("/nonexistent/vesk", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "posix_spawn failed (err=2)");
}

TEST(Process, RunCapturedTakesStdoutOnly) {
  auto r = run_captured("sh", {"-c", "echo out; echo err >&2; read x || echo eof; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\neof\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(run_captured("no-such-program-vesk", {}).ok());
}

TEST(Env, ValidUnicodeOnly) {
  ASSERT_TRUE(set_env("VESK_T_OK", "caf\xC3\xA9").ok());
  ASSERT_TRUE(set_env("VESK_T_BAD", "\xFF").ok());
  EXPECT_EQ(env_var("VESK_T_OK"), "caf\xC3\xA9");
  EXPECT_FALSE(env_var("VESK_T_BAD").has_value());
  unset_env("VESK_T_OK");
  EXPECT_FALSE(env_var("VESK_T_OK").has_value());
}

}  // namespace
}  // namespace vesk::platform
