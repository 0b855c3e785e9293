#include "platform/windows/win32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform/program.h"
#include "platform/system.h"

namespace vesk::platform {

void init_standard_streams() {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

bool running_under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The C runtime's argv is in the ANSI code page; the wide command line is not.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace vesk::platform
