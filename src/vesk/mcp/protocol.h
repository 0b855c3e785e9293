// The MCP server's protocol: JSON-RPC 2.0, one message per line, over the
// server's standard streams. A Session takes one line at a time and gives the
// line to answer with, or none (notifications and responses get no answer).
// It is single-threaded: requests are handled in the order they arrive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::mcp {

using ojson = nlohmann::ordered_json;

// The protocol versions this server speaks, newest first. A client asking for
// one of them gets it; any other gets the newest.
const std::vector<std::string>& supported_versions();

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The answer to one line. `after_write` runs once the line was written and
// flushed, and only then: read_messages marks what it hands over as taken
// there, so a response the host never got loses nothing.
struct Reply {
  std::string line;  // one compact JSON object, no line feed
  std::function<void()> after_write;
};

struct ToolState;  // what the tools keep between calls (tools.h)

class Session {
 public:
  // `id`: the agent id the server acts for (sender, alarms, messages); may
  // be empty, and then only the tools that need none work.
  explicit Session(std::string id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<Reply> handle_line(std::string_view line);

 private:
  Reply answer(const ojson& id, const std::string& method, const ojson& params);
  std::unique_ptr<ToolState> tools_;
};

// The lines of a JSON-RPC answer.
std::string result_line(const ojson& id, const ojson& result);
std::string error_line(const ojson& id, int code, std::string_view message);

}  // namespace vesk::mcp
