/*
 * Exercises the platform layer against the real system: files and locks in temporary directories,
 * live child processes, and this process's own environment. Each test builds what it needs, so
 * none relies on another having run first. The child processes are the test probe, the vesk
 * program itself or, on POSIX, a shell. Where the systems differ, kWindows selects the expected
 * result at run time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk::platform {
namespace {

using test::probe_bin;
using test::TempDir;

TEST(Fs, CreateDirsMakesPrivateParentsAndAcceptsExisting) {
  TempDir t;
  fs::path deep = t.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep).ok());
  // A second call on the same path must succeed, since callers may ask for a directory that is
  // already there.
  EXPECT_TRUE(create_dirs(deep).ok());
  for (fs::path p : {t.path() / "a", deep}) {
    if (!kWindows) {
      // Parents made on the way must be as private as the last directory, hence the check of both
      // "a" and the deepest path.
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
  // A plain file in the way is an error both as the target itself and as a parent of it.
  ASSERT_TRUE(write_file(t.path() / "f", "x").ok());
  EXPECT_FALSE(create_dirs(t.path() / "f").ok());
  EXPECT_FALSE(create_dirs(t.path() / "f" / "under").ok());
}

TEST(Fs, WholeFileWriteReadRenameAndMtime) {
  TempDir t;
  EXPECT_FALSE(modified_time(t.path() / "none").has_value());
  EXPECT_FALSE(read_file(t.path() / "none").ok());
  // The explicit length of 3 keeps the zero byte and the "y"; built from the bare literal, the
  // string would end after "x".
  ASSERT_TRUE(write_file(t.path() / "a", std::string("x\0y", 3)).ok());
  EXPECT_EQ(*read_file(t.path() / "a"), std::string("x\0y", 3));
  ASSERT_TRUE(write_file(t.path() / "b", "new").ok());
  ASSERT_TRUE(rename_replace(t.path() / "b", t.path() / "a").ok());
  EXPECT_EQ(*read_file(t.path() / "a"), "new");
  EXPECT_TRUE(flush_to_disk(t.path() / "a").ok());
  auto before = modified_time(t.path() / "a");
  ASSERT_TRUE(before.has_value());
  // The pulse change check needs better than whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(write_file(t.path() / "a", "newer").ok());
  EXPECT_GT(*modified_time(t.path() / "a"), *before);
  // The upper bound catches a time in the wrong unit or from the wrong epoch, which could still
  // pass the "later than" check.
  EXPECT_LT(*modified_time(t.path() / "a") - *before, std::chrono::seconds(5));
  // The rename moved "b" away, so there is nothing left to remove and the result is false.
  EXPECT_FALSE(remove_file(t.path() / "b"));
}

// Reads whole files of any size, and files that give no size (the
// system's generated files) up to their end.
TEST(Fs, ReadFileTakesEveryByte) {
  TempDir t;
  std::string big;
  // Numbers separated by commas, with a zero byte after every seventh one, so lost, repeated or
  // shifted blocks and a stop at a zero byte all show up as a difference.
  for (size_t i = 0; big.size() < 300000; ++i) big += std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : ",");
  // The sizes sit on both sides of 4096, the block read_file uses on POSIX when it knows no size;
  // the last, over 300000 bytes, needs far more than one such block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, big.size()}) {
    ASSERT_TRUE(write_file(t.path() / "f", big.substr(0, size)).ok());
    auto read = read_file(t.path() / "f");
    ASSERT_TRUE(read.ok()) << size;
    EXPECT_EQ(*read, big.substr(0, size)) << size;
  }
#ifdef __linux__
  // The file reports a size of 0 although it has content, so only reading until the end gets it
  // all. The closing newline shows that the last line is whole.
  auto maps = read_file("/proc/self/maps");
  ASSERT_TRUE(maps.ok());
  EXPECT_NE(maps->find("[stack]"), std::string::npos);
  EXPECT_EQ(maps->back(), '\n');
#endif
}

TEST(Fs, WriteAtomicGoesThroughTmpSibling) {
  TempDir t;
  fs::path p = t.path() / "info.json";
  ASSERT_TRUE(write_file_atomically(p, "one", Flush::none).ok());
  ASSERT_TRUE(write_file_atomically(p, "two", Flush::before_rename).ok());
  EXPECT_EQ(test::read_text(p), "two");
  // After a successful write the temporary sibling has become the target, so it must no longer
  // exist under its own name.
  EXPECT_FALSE(fs::exists(t.path() / "info.json.tmp"));
  // The missing parent directory is not created on the way; the write fails instead.
  EXPECT_FALSE(write_file_atomically(t.path() / "no" / "dir.json", "x", Flush::none).ok());
}

TEST(Fs, Utf8TextToPathAndBack) {
  TempDir t;
  // The literal is split before the second "b" because that letter is a hex digit and would be
  // taken into the \xB6 escape. The name holds two-byte and four-byte UTF-8 sequences.
  const std::string name = "Jos\xC3\xA9-b\xC3\xB6" "b-\xF0\x9F\x94\x94";
  fs::path p = t.path() / path_from_utf8(name);
  ASSERT_TRUE(create_dirs(p).ok());
  ASSERT_TRUE(write_file(p / path_from_utf8(name + ".json"), "{}").ok());
  EXPECT_EQ(path_to_utf8(p.filename()), name);
  EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{name});
  EXPECT_EQ(list_dir(p), std::vector<std::string>{name + ".json"});
  EXPECT_EQ(path_to_utf8(path_from_utf8(path_to_utf8(p))), path_to_utf8(p));
}

TEST(Fs, ExclusiveLockExcludesOtherHandlesUntilReleased) {
  TempDir t;
  fs::path p = t.path() / "x.lock";
  auto first = lock_exclusive(p);
  ASSERT_TRUE(first.ok() && first->held());
  if (!kWindows) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A lock held elsewhere is not an error: the result is ok but held() is false. The holder here
  // is in the same process, so the lock must belong to the handle and not to the process.
  auto second = try_lock_exclusive(p);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->held());
  first->unlock();
  auto third = try_lock_exclusive(p);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  // Moving hands the lock over without a gap: the new owner holds it, and a further attempt is
  // still refused.
  FileLock moved = std::move(*third);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(try_lock_exclusive(p)->held());
  // A lock file that cannot be created is a real error, unlike a lock that is merely taken.
  EXPECT_FALSE(lock_exclusive(t.path() / "no" / "dir.lock").ok());
}

TEST(Process, LivenessProbe) {
  EXPECT_TRUE(process_alive(current_pid()));
  if (!kWindows) {
    EXPECT_TRUE(process_alive(1));  // another user's process still counts
  }
  EXPECT_FALSE(process_alive(0));
  // 2^40 cut to 32 bits is 0, so a probe that narrowed the number would ask about something else.
  EXPECT_FALSE(process_alive(uint64_t{1} << 40));
  auto child = test::VeskProcess({"--version"});
  ASSERT_TRUE(child.wait(std::chrono::seconds(60)).has_value());
  EXPECT_FALSE(process_alive(child.child().pid()));
}

TEST(Process, TableKnowsThisProcessAndItsParent) {
  // The child is started before the table is taken and is still sleeping then, so it must be
  // listed with this process as its parent.
  auto child = test::sleeping_child();
  auto table = process_table();
  ASSERT_TRUE(table.has_value());
  auto self = table->find(current_pid());
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->second.image_name, std::string("vesk_unit_tests") + kExeSuffix);
  auto kid = table->find(child.pid());
  ASSERT_NE(kid, table->end());
  EXPECT_EQ(kid->second.parent_pid, current_pid());
  EXPECT_EQ(kid->second.image_name, std::string("vesk_test_probe") + kExeSuffix);
}

TEST(Process, SpawnAndWaitReportsStatusSignalAndStartFailure) {
  EXPECT_EQ(*spawn_and_wait(probe_bin(), {"exit", "42"}, {}), 42);
  if (kWindows) {
    // Exit codes keep all 32 bits there, but 259 is the code of a process
    // still running, so it cannot be told from one.
    EXPECT_EQ(*spawn_and_wait(probe_bin(), {"exit", "300"}, {}), 300);
    EXPECT_EQ(*spawn_and_wait(probe_bin(), {"exit", "259"}, {}), -1);
  } else {
    // The shell sends itself SIGTERM, which is 15, so the status is 128 + 15 = 143.
    EXPECT_EQ(*spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {}), 128 + 15);
  }
  // The temporary directory lives until the end of this statement, so during the call only the
  // program is missing. Error 2 means "no such file" on both systems.
  auto missing = spawn_and_wait(test::TempDir().path() / "vesk", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, kWindows ? "CreateProcessW failed (err=2)" : "posix_spawn failed (err=2)");
}

TEST(Process, RunCapturedTakesStdoutOnly) {
  auto r = run_captured(test::utf8(probe_bin()), {"echo"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out\neof\n");
  // A non-zero exit code is still an ok result; only a program that cannot be started makes the
  // call fail.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(run_captured("no-such-program-vesk", {}).ok());
}

TEST(Env, ValidUnicodeOnly) {
  ASSERT_TRUE(set_env("VESK_T_OK", "caf\xC3\xA9").ok());
  EXPECT_EQ(env_var("VESK_T_OK"), "caf\xC3\xA9");
  // Windows keeps the environment in UTF-16, where invalid UTF-8 cannot be stored.
  if (!kWindows) {
    // The byte 0xFF never occurs in UTF-8. Storing it works here, but reading treats the variable
    // as unset.
    ASSERT_TRUE(set_env("VESK_T_BAD", "\xFF").ok());
    EXPECT_FALSE(env_var("VESK_T_BAD").has_value());
  }
  // A variable set to the empty string must stay distinct from one that is not set.
  ASSERT_TRUE(set_env("VESK_T_EMPTY", "").ok());
  EXPECT_EQ(env_var("VESK_T_EMPTY"), "");
  unset_env("VESK_T_EMPTY");
  unset_env("VESK_T_OK");
  EXPECT_FALSE(env_var("VESK_T_OK").has_value());
}

}  // namespace
}  // namespace vesk::platform
