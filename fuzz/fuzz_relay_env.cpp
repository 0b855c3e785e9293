// relay.env text in, as the relay's user service hands it on: KEY=VALUE
// lines whose VESK_REDIS_URL and VESK_NODE become `vesk relay --redis URL
// --node NAME`. Settings the relay accepts name a plain node and host, and
// the config.json it writes for the senders reads back to the same settings;
// a refusal says why on one line (it ends up in the journal).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text.h"
#include "platform/env.h"
#include "relay/settings.h"

namespace {

bool one_line(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\t' && vesk::control_at(s, i) != 0) return false;
  return true;
}

// Lines of an environment file: blank lines and those starting with '#' or
// ';' are skipped, the rest split at the first '='; blanks around the key and
// the value go, and one pair of quotes around the value. A later line wins.
std::map<std::string, std::string> env_lines(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = vesk::trim(line);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string_view::npos) continue;
    std::string_view value = vesk::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    out[std::string(vesk::trim(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With a password every well-formed address is accepted, not only the
  // loopback ones; no URL comes from the environment.
  (void)vesk::platform::set_env("VESK_REDIS_PASSWORD", "secret");
  vesk::platform::unset_env("VESK_REDIS_URL");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = env_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  auto url = env.find("VESK_REDIS_URL"), node = env.find("VESK_NODE");
  // The service's shell stops with status 78 before vesk runs without them.
  if (url == env.end() || url->second.empty() || node == env.end() || node->second.empty()) return 0;
  auto s = vesk::relay::resolve_settings(url->second, node->second, std::nullopt);
  if (!s) {
    if (!one_line(s.error().text)) std::abort();
    return 0;
  }
  if (!vesk::is_plain_id(s->node) || s->address.host.empty() || !one_line(s->url)) std::abort();
  auto back = vesk::relay::parse_settings_text(vesk::relay::settings_text(*s));
  if (!back || back->url != s->url || back->node != s->node || back->address.host != s->address.host ||
      back->address.port != s->address.port || back->address.db != s->address.db ||
      back->address.user != s->address.user)
    std::abort();
  return 0;
}
