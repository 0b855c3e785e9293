#include <algorithm>
#include <chrono>

#include "platform/child.h"
#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

using win32::Handle;

namespace {

Handle inheritable_file(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Handle inheritable_std(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(dup);
}

// Output to a file: appended, so the child's writes and ours never overwrite each other.
Handle output_to(const fs::path& p, DWORD which) {
  if (p.empty()) return inheritable_std(which);
  return inheritable_file(p, FILE_APPEND_DATA | SYNCHRONIZE, CREATE_ALWAYS);
}

// A job that ends every process in it when its last handle closes. It does
// not allow breaking away: a hand-over start that asks to leave the job is
// refused and retried inside it (spawn_and_wait), so it ends with the job too.
Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

BOOL WINAPI ignore_interrupt(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

bool has_console() { return ::GetConsoleWindow() != nullptr || ::GetConsoleCP() != 0; }

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const ChildOptions& o) {
  Handle in;
  fs::path stdin_path;
  if (o.stdin_text) {
    stdin_path = temp_dir() / ("vesk-stdin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (auto s = write_file(stdin_path, *o.stdin_text); !s) return s.error();
    in = inheritable_file(stdin_path, GENERIC_READ, OPEN_EXISTING);
  } else {
    in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
  }
  Handle out = output_to(o.stdout_file, STD_OUTPUT_HANDLE);
  Handle err = output_to(o.stderr_file, STD_ERROR_HANDLE);
  // A console program started by a process without a console would get a
  // new console window of its own.
  DWORD flags = CREATE_SUSPENDED | (has_console() ? 0 : CREATE_NO_WINDOW);
  auto started = win32::create_process(program.native(), build_command_line(path_to_utf8(program), o.args),
                                       build_environment_block(o.env), o.cwd.native(), in.get(), out.get(),
                                       err.get(), flags);
  in.reset();
  if (o.stdin_text) remove_file(stdin_path);  // the child holds it open already
  if (!started) return started.error();
  // The child runs only once it is in the job, so everything it starts is too.
  Handle job = kill_on_close_job();
  if (job.valid()) ::AssignProcessToJobObject(job.get(), started->process.get());
  ::ResumeThread(started->thread.get());
  return ChildProcess(reinterpret_cast<intptr_t>(started->process.release()), reinterpret_cast<intptr_t>(job.release()),
                      started->pid);
}

ChildProcess::~ChildProcess() {
  if (process_ != -1) {
    HANDLE h = reinterpret_cast<HANDLE>(process_);
    if (!status_) {
      ::TerminateProcess(h, 1);
      ::WaitForSingleObject(h, 5000);
    }
    ::CloseHandle(h);
  }
  // Closing the job ends whatever the child started and left running.
  if (job_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(job_));
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (process_ == -1) return std::nullopt;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  if (::WaitForSingleObject(h, static_cast<DWORD>(std::max<int64_t>(0, timeout.count()))) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return std::nullopt;
  status_ = static_cast<int>(code);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (process_ == -1) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  DWORD code = 0;
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code)) return -1;
  status_ = static_cast<int>(code);
  return *status_;
}

void ChildProcess::interrupt() {
  if (process_ == -1 || status_) return;
  // The event goes to every process of this console, this one included.
  static const bool ignoring = ::SetConsoleCtrlHandler(ignore_interrupt, TRUE) != 0;
  (void)ignoring;
  ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

void ChildProcess::kill() {
  if (process_ != -1 && !status_) ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

}  // namespace vesk::platform
