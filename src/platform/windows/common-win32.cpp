/*
 * Converts text between UTF-8 and the system's UTF-16, words system error codes, and starts
 * processes with chosen standard handles. Each conversion calls the system twice, first for the
 * length and then for the text. A process start collects the usable standard handles, limits
 * inheritance to them through an attribute list, and returns the process and thread handles in
 * owning wrappers.
 */
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "foundation/text.h"
#include "platform/windows/win32.h"

namespace vesk::platform::win32 {

std::wstring widen(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS invalid bytes become U+FFFD.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The flags decide what an unpaired surrogate does: with 0 it becomes U+FFFD, with
// WC_ERR_INVALID_CHARS the length call returns 0 and the result is empty. Callers handle empty
// input themselves, as the system call refuses it.
static std::string convert(std::wstring_view utf16, DWORD flags) {
  int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  return convert(utf16, 0);
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  std::string out = convert(utf16, WC_ERR_INVALID_CHARS);
  // Valid input that is not empty yields at least one byte, so an empty result here can only mean
  // that the conversion failed.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // System messages end with a line break, which trim takes off so that the code can follow on the
  // same line.
  std::string text = n ? std::string(trim(narrow(std::wstring_view(buf, n)))) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate this text, and it has to be given back
  // with LocalFree.
  if (buf) ::LocalFree(buf);
  if (text.empty()) return fmt::format("error {}", code);
  return fmt::format("{} (error {})", text, code);
}

namespace {

// Owns an attribute list holding one handle list.
class HandleListAttribute {
 public:
  // The attribute list keeps a pointer to the handle array instead of copying it, so handles_ must
  // live as long as the list does. A failure leaves list_ null, which get() hands to the caller
  // and the destructor skips.
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // The first call is expected to fail; it is made only to learn how many bytes the list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleListAttribute() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  // A copy would have a list_ pointing into the other object's storage and would delete the same
  // list twice.
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

Result<Started> create_process(const std::wstring& program, std::u16string command_line,
                               const std::optional<std::u16string>& env_block, const std::wstring& cwd,
                               HANDLE in, HANDLE out, HANDLE err, DWORD extra_flags) {
  std::vector<HANDLE> inherit;
  // Output and error may be the same handle, which is then listed once: {a, b, b} gives {a, b}.
  // Null and invalid handles are left out.
  for (HANDLE h : {in, out, err}) {
    bool seen = false;
    for (HANDLE k : inherit) seen |= k == h;
    if (usable(h) && !seen) inherit.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  std::optional<HandleListAttribute> attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | extra_flags;
  // Inheritance has to be switched on for the handle list to work, and the list then narrows it to
  // these handles, which must be inheritable themselves. With no usable handle, inheritance stays
  // off altogether.
  if (!inherit.empty()) {
    attrs.emplace(inherit);
    if (!attrs->get()) return last_error();
    si.lpAttributeList = attrs->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a writable copy that ends in a
  // null.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  if (line.empty() || line.back() != L'\0') line.push_back(L'\0');
  // A null block lets the child take over this process's environment.
  void* env = env_block ? const_cast<char16_t*>(env_block->c_str()) : nullptr;
  if (!::CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                        inherit.empty() ? FALSE : TRUE, flags, env, cwd.empty() ? nullptr : cwd.c_str(),
                        &si.StartupInfo, &pi))
    return Error{fmt::format("CreateProcessW failed (err={})", ::GetLastError())};
  Started s;
  s.process = Handle(pi.hProcess);
  s.thread = Handle(pi.hThread);
  s.pid = pi.dwProcessId;
  return s;
}

}  // namespace vesk::platform::win32
