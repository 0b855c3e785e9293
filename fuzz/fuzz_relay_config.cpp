// A relay's config.json in, as a sender reads it: settings that read name a
// plain node and host, and written again they read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.h"
#include "relay/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = vesk::relay::parse_settings_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  if (!vesk::is_plain_id(s->node) || s->address.host.empty()) std::abort();
  auto back = vesk::relay::parse_settings_text(vesk::relay::settings_text(*s));
  if (!back || back->url != s->url || back->node != s->node || back->password_file != s->password_file ||
      back->address.host != s->address.host || back->address.port != s->address.port)
    std::abort();
  return 0;
}
