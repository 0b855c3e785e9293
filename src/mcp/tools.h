// The tools of the MCP server: their schemas for tools/list and their calls.
// Each call answers a CallToolResult: text content and, on success,
// structuredContent matching the tool's outputSchema; a failure is a result
// with isError and a text that says what went wrong, never a protocol error.
// Calls run concurrently (server.cpp); what they share is locked here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/protocol.h"

namespace vesk {
class RegistryReader;
}

namespace vesk::mcp {

// What the tools keep between calls: the server's id, read_messages' state
// (its spool connection and the id's alarms) and the registry connection the
// sends keep.
struct ToolState {
  explicit ToolState(std::string id);
  ~ToolState();
  const std::string id;
  struct Reader;
  std::unique_ptr<Reader> reader;
  // Kept between sends; a send that finds it in use by another opens its own.
  std::mutex registry_lock;
  std::shared_ptr<RegistryReader> registry;
};

// What one read_messages answer holds at most: its text, and its
// structuredContent as compact JSON, each this many bytes. A host keeps an
// answer of about 44 KB inline and shows the model only the start of a
// larger one, so both together stay well under that: an answer holds fewer
// messages and says `more`, and a body longer than that comes in parts.
inline constexpr size_t kAnswerBudget = 16000;

// The tools array of tools/list.
ojson tool_list();
// Whether a tool of that name exists.
bool has_tool(std::string_view name);
// Whether a call of the tool may wait long (read_messages with wait_seconds);
// every other call ends within seconds.
bool tool_may_wait(std::string_view name);

// A tool's result. `handing` records what it hands over as the response
// carrying it is written; `disowned` takes that record back (see Reply).
struct ToolAnswer {
  ojson result;
  std::function<void()> handing;
  std::function<void()> disowned;
};
// Calls a tool that exists with its arguments (an object): the result, or
// none when the request was cancelled while the call waited.
std::optional<ToolAnswer> call_tool(ToolState& state, std::string_view name, const ojson& arguments,
                                    Request& request);
// Checks a tool's arguments against its input schema and acts on nothing:
// the text a call would fail with, or none when they are accepted.
std::optional<std::string> argument_error(std::string_view name, const ojson& arguments);

}  // namespace vesk::mcp
