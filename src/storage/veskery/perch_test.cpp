/*
 * Runs the perch state functions on real files under a temporary home directory and compares what
 * is left on disk. The info.json tests build their records from one template, changing only the
 * pid, and use real processes to tell a live pid from an ended one. Missing files and unreadable
 * records are part of most tests, since they must be passed over quietly.
 */
#include "storage/veskery/perch.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "shortcuts.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::read_text;
using test::TempHome;
using test::write_text;

const char* kRecord = R"({"vesk_id":"x","started":"s","mode":"msg","pid":%PID%,"session_id":"q","state":"live","extra":1})";

// Puts the text in unquoted, so the caller picks the JSON type: 77 becomes a number, while BUSY
// passed with its own quotes becomes a string.
std::string record_with_pid(const std::string& pid) {
  std::string r = kRecord;
  return r.replace(r.find("%PID%"), 5, pid);
}

TEST(Perch, MarkersAndStatus) {
  TempHome h;
  fs::path perch = h.perch("x");
  touch_has_messages(h.veskery(), "x");  // no perch: nothing is created
  create_idle_marker("x");
  EXPECT_FALSE(fs::exists(perch));
  fs::create_directories(perch);
  EXPECT_FALSE(idle_marker_exists("x"));
  create_idle_marker("x");
  EXPECT_TRUE(idle_marker_exists("x"));
  remove_idle_marker("x");
  // The second removal finds no marker and must pass without an error.
  remove_idle_marker("x");
  EXPECT_FALSE(idle_marker_exists("x"));
  touch_has_messages(h.veskery(), "x");
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  write_status(perch, "x", 4242, "msg");
  EXPECT_EQ(read_text(perch / "status"), "STATUS:x pid=4242 mode=msg");
  // 8 characters for "STATUS:x", 9 for " pid=4242" and 9 for " mode=msg" make 26, so no line end
  // was written.
  EXPECT_EQ(read_text(perch / "status").size(), 26u);
}

TEST(Perch, InboxAndExitCleanUp) {
  TempHome h;
  fs::path perch = h.perch("x");
  // The extension is what follows the last dot, so b.c.msg goes and a.msg.txt stays. A name that
  // only starts with a dot, like .msg, has no extension and stays too.
  std::vector<std::string> names{"a.msg", "b.c.msg", ".msg", "a.msg.txt", "c.txt"};
  std::set<std::string> kept{".msg", "a.msg.txt", "c.txt"};
  if (!platform::kWindows) {  // names differing in case only are one file on Windows
    names.push_back("a.MSG");
    kept.insert("a.MSG");
  }
  for (const auto& name : names) write_text(perch / "inbox" / name, "");
  clear_inbox(perch);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(perch / "inbox")) left.insert(test::utf8(e.path().filename()));
  EXPECT_EQ(left, kept);
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "status", "inbox/z.msg"})
    write_text(perch / name, "");
  clear_perch(perch);
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/z.msg"})
    EXPECT_FALSE(fs::exists(perch / name)) << name;
  // The status file outlives the exit clean-up.
  EXPECT_TRUE(fs::exists(perch / "status"));
  clear_inbox(h.perch("missing"));  // a missing inbox is no error
}

TEST(Perch, ReadPidAndActiveListener) {
  TempHome h;
  fs::path perch = h.perch("x");
  uint32_t self = platform::current_pid();
  EXPECT_EQ(read_info_pid(perch), std::nullopt);
  // A process other than this one is needed, because our own pid is never reported as another
  // listener.
  auto live = test::sleeping_child();
  write_text(perch / "info.json", record_with_pid(std::to_string(live.pid())));
  EXPECT_EQ(read_info_pid(perch), live.pid());
  EXPECT_EQ(active_listener_pid(perch, self), live.pid());
  // The same pid in a file written before that process started: a reused pid.
  fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(active_listener_pid(perch, self), std::nullopt);
  write_text(perch / "info.json", record_with_pid(std::to_string(self)));
  EXPECT_EQ(active_listener_pid(perch, self), std::nullopt);  // our own pid
  write_text(perch / "info.json", record_with_pid("\"BUSY\""));
  EXPECT_EQ(read_info_pid(perch), std::nullopt);
  EXPECT_EQ(active_listener_pid(perch, self), std::nullopt);
  auto exited = platform::ChildProcess::start(test::probe_bin(), test::child_args({"exit", "0"}));
  ASSERT_TRUE(exited.ok());
  // The pid is noted before the wait, so the record below can name a process that has already
  // ended.
  uint32_t dead = exited->pid();
  exited->wait_for(test::kPatience);
  write_text(perch / "info.json", record_with_pid(std::to_string(dead)));
  EXPECT_EQ(active_listener_pid(perch, self), std::nullopt);
  write_text(perch / "info.json", "{half");
  EXPECT_EQ(read_info_pid(perch), std::nullopt);
}

TEST(Perch, BusyMarkingRewritesKnownFieldsOnly) {
  TempHome h;
  fs::path info = h.perch("x") / "info.json";
  write_text(info, record_with_pid("77"));
  mark_info_busy(info);
  // The record is written anew from the fields the code knows: "extra" is gone and the pid has
  // turned from a number into a string.
  EXPECT_EQ(read_text(info), R"({"vesk_id":"x","started":"s","mode":"msg","pid":"BUSY","session_id":"q","state":"live"})");
  // Valid JSON with a state the reader does not know counts as unreadable, so the file must stay
  // the same byte for byte.
  const std::string unknown_state = R"({"vesk_id":"x","started":"s","mode":"m","pid":1,"session_id":"q","state":"gone"})";
  write_text(info, unknown_state);
  mark_info_busy(info);
  EXPECT_EQ(read_text(info), unknown_state);
  mark_info_busy(h.perch("x") / "missing.json");
  EXPECT_FALSE(fs::exists(h.perch("x") / "missing.json"));
}

}  // namespace
}  // namespace vesk
