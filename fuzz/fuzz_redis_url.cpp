// A Redis address in: one that parses names a host that the resolver reads
// whole (no NUL, blank or control character) and writes back to an address
// that parses to the same thing; a refusal says why on one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/text.h"
#include "relay/redis.h"

namespace {

bool one_line(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\t' && vesk::control_at(s, i) != 0) return false;
  return true;
}

std::string url_of(const vesk::redis::Address& a) {
  std::string user = a.user.empty() ? "" : a.user + "@";
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return fmt::format("redis://{}{}:{}/{}", user, host, a.port, a.db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto a = vesk::redis::parse_url(url);
  if (!a) {
    if (!one_line(a.error().text)) std::abort();
    return 0;
  }
  if (a->host.empty() || a->port == 0 || !one_line(a->host) || a->host.find(' ') != std::string::npos ||
      !one_line(a->user) || !vesk::valid_utf8(a->user))
    std::abort();
  (void)vesk::redis::is_loopback(*a);
  if (!one_line(vesk::redis::address_text(*a))) std::abort();
  auto again = vesk::redis::parse_url(url_of(*a));
  if (!again || again->host != a->host || again->port != a->port || again->db != a->db || again->user != a->user)
    std::abort();
  return 0;
}
