// The tools of the MCP server: their schemas for tools/list and their calls.
// Each call answers a CallToolResult: text content and, on success,
// structuredContent matching the tool's outputSchema; a failure is a result
// with isError and a text that says what went wrong, never a protocol error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vesk/mcp/protocol.h"

namespace vesk {
class RegistryReader;
}

namespace vesk::mcp {

// What the tools keep between calls: the server's id, the connection to its
// spool that read_messages opens on first use, and the registry connection
// its sends open on first use.
struct ToolState {
  explicit ToolState(std::string id);
  ~ToolState();
  std::string id;
  struct Spool;
  std::shared_ptr<Spool> spool;
  // The registry connection the sends keep between calls.
  std::shared_ptr<RegistryReader> registry;
};

// The tools array of tools/list.
ojson tool_list();
// Whether a tool of that name exists.
bool has_tool(std::string_view name);
// Calls a tool that exists with its arguments (an object). The reply's
// after_write commits what the result hands over.
struct ToolAnswer {
  ojson result;
  std::function<void()> after_write;
};
ToolAnswer call_tool(ToolState& state, std::string_view name, const ojson& arguments);

}  // namespace vesk::mcp
