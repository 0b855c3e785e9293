/*
 * Writes bytes straight to the system handle under a C stream, bypassing its buffer, so text still
 * buffered there comes out later.
 */
#include "platform/windows/win32.h"

#include <io.h>

#include <algorithm>

#include "platform/stream.h"

namespace vesk::platform {

Result<size_t> write_within(std::FILE* stream, std::string_view bytes, std::chrono::steady_clock::time_point) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (h == INVALID_HANDLE_VALUE) return Error{"standard output is not open"};
  size_t done = 0;
  while (done < bytes.size()) {
    // The 1 MiB cap keeps the cast to DWORD from truncating; 2.5 MiB takes at least three writes.
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data() + done, want, &put, nullptr)) return win32::last_error();
    done += put;
  }
  return done;
}

}  // namespace vesk::platform
