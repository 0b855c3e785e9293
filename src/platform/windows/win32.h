// Helpers shared by the Windows forms of the operating-system layer only
// (common-win32.cpp).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "platform/net.h"

namespace vesk::platform::win32 {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8, or none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);
// The system's text for an error code, with the code appended.
std::string error_text(DWORD code);
inline Error last_error() { return Error{error_text(::GetLastError())}; }

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// CreateProcessW with only the given handles inherited (a thread-attribute
// handle list), so the child sees no other handle of ours. The handles must
// be inheritable. Returns the process information or the failure.
struct Started {
  Handle process;
  Handle thread;  // the main thread, to resume one started CREATE_SUSPENDED
  DWORD pid = 0;
};
Result<Started> create_process(const std::wstring& program, std::u16string command_line,
                               const std::optional<std::u16string>& env_block, const std::wstring& cwd,
                               HANDLE in, HANDLE out, HANDLE err, DWORD extra_flags);

// Two connected loopback sockets. Windows has no pipe that WSAPoll can
// watch, so a thread that must end another thread's wait writes a byte to
// `write_end` and the wait holds `read_end`.
struct SocketPair {
  Socket write_end;
  Socket read_end;
};
Result<SocketPair> loopback_pair();

}  // namespace vesk::platform::win32
