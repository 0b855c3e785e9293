#include "platform/windows/win32.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk::platform {

using win32::Handle;

uint32_t current_pid() { return ::GetCurrentProcessId(); }

bool process_alive(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  // Any failure to open, access denied included, counts as not running.
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return false;
  // A process that has ended stays openable while anyone holds a handle to
  // it; its exit code tells it apart from a running one.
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

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A zero-filled thread-attribute list with room for one attribute, deleted
// when it goes out of scope.
class AttributeList {
 public:
  // The size the system asks for; 0 when it gives none.
  static SIZE_T probe_size() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    return size;
  }
  explicit AttributeList(SIZE_T size) : storage_(size, 0) {
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) list_ = list;
  }
  ~AttributeList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// The child gets this process's own standard handles, made inheritable (they
// stay so afterwards), and only those: a handle list names them. With none
// usable (a detached process) there is no list, and the child inherits every
// handle marked inheritable, as a plain CreateProcessW start does; sockets
// are made non-inheritable where they are created.
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherit;
  for (HANDLE& h : std_handles) {
    if (!usable(h)) {
      h = nullptr;
      continue;
    }
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Each handle goes into the list once: output and error are often one
    // handle, and CreateProcessW is not documented to take a repeated entry.
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  SIZE_T size = AttributeList::probe_size();
  if (size == 0) return Error{"InitializeProcThreadAttributeList size probe failed"};
  AttributeList attributes(size);
  if (!attributes.get()) return Error{"InitializeProcThreadAttributeList init failed"};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD flags = 0;
  if (!inherit.empty()) {
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      return Error{"UpdateProcThreadAttribute failed"};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];

  std::u16string text = build_command_line(path_to_utf8(program), args);
  std::vector<wchar_t> line(text.begin(), text.end());
  std::optional<std::u16string> block = build_environment_block(env);
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;
  void* environment = block ? block->data() : nullptr;

  // The child's life is not tied to a job this process may be in; a job
  // that forbids leaving it refuses the first start with ERROR_ACCESS_DENIED,
  // and the second start leaves the child in the job.
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD creation_flags) {
    return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, creation_flags, environment, nullptr,
                            &si.StartupInfo, &pi);
  };
  BOOL created = create(flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) created = create(flags);
  if (!created) return Error{fmt::format("CreateProcessW failed (err={})", ::GetLastError())};
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;  // stays 0 when the code cannot be read
  ::GetExitCodeProcess(process.get(), &code);
  // STILL_ACTIVE (259) cannot be told from a process that is still running.
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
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

std::vector<uint32_t> write_lock_holders(const std::vector<std::filesystem::path>&) { return {}; }

std::optional<std::string> process_image_name(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  wchar_t buf[MAX_PATH * 4];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf, &n)) return std::nullopt;
  return path_to_utf8(std::filesystem::path(std::wstring(buf, n)).filename());
}

}  // namespace vesk::platform
