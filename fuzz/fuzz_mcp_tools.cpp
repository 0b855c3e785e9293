// The arguments a host passes to a tool: the first byte picks the tool, the
// rest is its arguments object. Whatever they hold, the check accepts them
// or says why not in a text; no other exception escapes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTools[] = {"send_message", "list_agents", "set_alarm",
                                       "list_alarms",  "cancel_alarm", "read_messages"};
  if (size == 0) return 0;
  const char* tool = kTools[data[0] % std::size(kTools)];
  auto args = vesk::mcp::ojson::parse(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size),
                                      nullptr, false);
  if (!args.is_object()) return 0;
  auto error = vesk::mcp::argument_error(tool, args);
  if (error && error->empty()) std::abort();
  return 0;
}
