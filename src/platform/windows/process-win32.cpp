#include "platform/windows/win32.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk::platform {

using win32::Handle;

uint32_t current_pid() { return ::GetCurrentProcessId(); }

bool process_alive(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has ended stays openable while anyone holds a handle to it.
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return true;
  return code == STILL_ACTIVE;
}

std::optional<std::map<uint32_t, ProcessEntry>> process_table() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::map<uint32_t, ProcessEntry> table;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    ProcessEntry entry;
    entry.parent_pid = e.th32ParentProcessID;
    entry.image_name = win32::narrow(e.szExeFile);
    table[e.th32ProcessID] = std::move(entry);
  }
  return table;
}

void keep_child_statuses() {}

namespace {

// An inheritable duplicate of one of this process's standard handles; none
// when that stream is not open.
Handle inheritable_std(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(dup);
}

Handle inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

int wait_exit(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  Handle in = inheritable_std(STD_INPUT_HANDLE);
  Handle out = inheritable_std(STD_OUTPUT_HANDLE);
  Handle err = inheritable_std(STD_ERROR_HANDLE);
  std::u16string line = build_command_line(path_to_utf8(program), args);
  auto started = win32::create_process(program.native(), line, build_environment_block(env), L"", in.get(),
                                       out.get(), err.get(), 0);
  if (!started) return started.error();
  return wait_exit(started->process.get());
}

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return win32::last_error();
  Handle reader(read_end), writer(write_end);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = inheritable_null(GENERIC_READ);
  Handle err = inheritable_null(GENERIC_WRITE);
  // No program path: CreateProcessW searches the path for the first word.
  auto started = win32::create_process(L"", build_command_line(program, args), std::nullopt, L"", in.get(),
                                       writer.get(), err.get(), CREATE_NO_WINDOW);
  writer.reset();
  if (!started) return started.error();
  Captured out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.out.append(buf, n);
  out.exit_code = wait_exit(started->process.get());
  return out;
}

std::optional<double> process_cpu_seconds(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  auto ticks = [](const FILETIME& f) {
    return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
  uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  auto since_1601 = std::chrono::microseconds(ticks / 10);
  return std::chrono::system_clock::time_point(since_1601 - std::chrono::seconds(11644473600LL));
}

std::optional<uint64_t> process_resident_bytes(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(h.get(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<uint64_t>(counters.WorkingSetSize);
}

}  // namespace vesk::platform
