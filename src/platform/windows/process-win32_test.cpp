// What only the Windows process layer has: jobs, inheritance without a
// handle list, processes that cannot be opened.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/win32.h"
#include "test_support.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using test::probe_bin;
using win32::Handle;

// The pid of a probe that `parent` has started, once one runs; 0 when none
// appears in time.
uint32_t probe_child_of(uint32_t parent) {
  uint32_t found = 0;
  test::eventually(
      [&] {
        auto table = process_table();
        if (!table) return false;
        for (const auto& [pid, entry] : *table) {
          if (entry.parent_pid == parent && entry.image_name == "vesk_test_probe.exe") found = pid;
        }
        return found != 0;
      },
      60s);
  return found;
}

// A job that ends its processes when its handle closes.
Handle killing_job(bool allows_breakaway) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allows_breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// A process inside a job hands over (the probe's "spawn" runs spawn_and_wait)
// to a long sleeper. Where the job allows it the sleeper leaves the job and
// outlives it; where the job forbids it, the refused first start is retried
// inside the job, and closing the job ends the sleeper too, so a test's job
// still cleans up every hand-over child.
TEST(ProcessWin32, HandOverChildLeavesAJobOnlyWhereTheJobAllows) {
  struct Case {
    bool allows_breakaway;
    bool outlives_job;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.allows_breakaway ? "job allows breakaway" : "job forbids breakaway");
    Handle job = killing_job(c.allows_breakaway);
    ASSERT_TRUE(job.valid());
    std::string probe = path_to_utf8(probe_bin());
    auto started = win32::create_process(probe_bin().native(),
                                         build_command_line(probe, {"spawn", probe, "sleep", "60000"}),
                                         std::nullopt, L"", nullptr, nullptr, nullptr, CREATE_SUSPENDED);
    ASSERT_TRUE(started.ok()) << started.error().text;
    ASSERT_TRUE(::AssignProcessToJobObject(job.get(), started->process.get()));
    ::ResumeThread(started->thread.get());

    uint32_t sleeper_pid = probe_child_of(started->pid);
    ASSERT_NE(sleeper_pid, 0u);
    // Held, so the pid cannot name another process while we look.
    Handle sleeper(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, sleeper_pid));
    ASSERT_TRUE(sleeper.valid());
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(sleeper.get(), job.get(), &in_job)) << ::GetLastError();
    EXPECT_EQ(in_job != FALSE, !c.outlives_job);

    job.reset();
    EXPECT_EQ(::WaitForSingleObject(started->process.get(), 30000), WAIT_OBJECT_0);
    bool ended = ::WaitForSingleObject(sleeper.get(), 5000) == WAIT_OBJECT_0;
    EXPECT_EQ(ended, !c.outlives_job);
    if (!ended) ::TerminateProcess(sleeper.get(), 1);
  }
}

// An inheritable pipe end of ours shows what the child inherits: while the
// child holds it, the pipe ends only when the child does. With our standard
// handles usable the handle list keeps it out of the child; with none usable
// the child is started without a list and with inheritance on, so it gets it.
TEST(ProcessWin32, TheChildInheritsOtherHandlesOnlyWithoutStandardHandles) {
  for (bool std_handles : {true, false}) {
    SCOPED_TRACE(std_handles ? "standard handles usable" : "no standard handles");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(::CreatePipe(&r, &w, &sa, 0));
    Handle reader(r), writer(w);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i) {
      saved[i] = ::GetStdHandle(which[i]);
      if (!std_handles) ::SetStdHandle(which[i], nullptr);
    }
    std::optional<Result<int>> status;
    std::thread spawner([&] { status = spawn_and_wait(probe_bin(), {"sleep", "3000"}, {}); });
    uint32_t child = probe_child_of(current_pid());
    for (int i = 0; i < 3; ++i) ::SetStdHandle(which[i], saved[i]);
    EXPECT_NE(child, 0u);

    writer.reset();
    char byte = 0;
    DWORD n = 0;
    EXPECT_FALSE(::ReadFile(reader.get(), &byte, 1, &n, nullptr));
    // Ended stream, running child: the child did not inherit the pipe end.
    EXPECT_EQ(process_alive(child), std_handles);
    spawner.join();
    ASSERT_TRUE(status && status->ok()) << (status ? status->error().text : "no status");
    EXPECT_EQ(**status, 0);
  }
}

// A running process this user may not open (its object grants nobody any
// access) counts as not running.
TEST(ProcessWin32, AProcessThatCannotBeOpenedIsNotAlive) {
  // An empty access list: not even the owner may query the process.
  ACL empty;
  ASSERT_TRUE(::InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, &empty, FALSE));
  SECURITY_ATTRIBUTES locked{sizeof locked, &sd, FALSE};

  std::string probe = path_to_utf8(probe_bin());
  std::u16string text = build_command_line(probe, {"sleep", "60000"});
  std::vector<wchar_t> line(text.begin(), text.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(probe_bin().c_str(), line.data(), &locked, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  Handle process(pi.hProcess), thread(pi.hThread);  // full access: the creator's own handles

  Handle probe_open(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId));
  DWORD error = probe_open.valid() ? 0 : ::GetLastError();
  probe_open.reset();
  bool running = ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  bool alive = process_alive(pi.dwProcessId);
  ::TerminateProcess(process.get(), 1);
  ASSERT_TRUE(running);
  if (error == 0) GTEST_SKIP() << "this system grants every open of a process, whatever its access list (Wine)";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(alive);
}

}  // namespace
}  // namespace vesk::platform
