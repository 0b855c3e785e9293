// Pulse-file text in: reading it never fails loudly, and what qualifies
// survives a rewrite and a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "alarms/pulse.h"
#include "platform/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = vesk::platform::temp_dir() / ("vesk-fuzz-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto path = dir / "p.json";
  (void)vesk::platform::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  auto array = vesk::read_pulse_array(path);
  (void)vesk::write_pulse_array(path, array);
  if (vesk::alarm_entries(vesk::read_pulse_array(path)) != vesk::alarm_entries(array)) std::abort();
  return 0;
}
