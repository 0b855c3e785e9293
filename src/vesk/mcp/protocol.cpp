/*
 * Turns one line of JSON-RPC text into at most one reply line. Session::handle_line sorts a
 * message by its shape, and only a well-formed request with an id reaches Session::answer, which
 * picks the action by method name and hands tool calls to call_tool with the session's ToolState.
 * A tool's after_write callback is passed on unrun, since only the caller knows when the line was
 * written.
 */
#include "vesk/mcp/protocol.h"

#include <fmt/format.h>

#include "common/base/version.h"
#include "vesk/mcp/tools.h"

namespace vesk::mcp {

namespace {

// What a host shows the model about the server as a whole.
constexpr const char* kInstructions =
    "vesk connects this agent with other agent sessions on the same machine (and on other machines through a "
    "relay). Use list_agents to see who is reachable, send_message to write to one of them, read_messages to "
    "take the messages sent to you (each is returned once), and set_alarm / list_alarms / cancel_alarm to have "
    "a reminder delivered to you as a message at a given time.";

// Indent -1 keeps the object on one line, as the line framing needs; line feeds inside strings are
// escaped. With the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would
// throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A JSON-RPC id is a string or an integer; MCP allows no null id in a request.
bool valid_id(const ojson& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Reply error_reply(const ojson& id, int code, std::string_view message) { return {error_line(id, code, message), {}}; }

}  // namespace

// The order matters: Session::answer takes the first entry for a client that asks for an unlisted
// version.
const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::string result_line(const ojson& id, const ojson& result) {
  return dump(ojson{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string error_line(const ojson& id, int code, std::string_view message) {
  return dump(ojson{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// protocol.h only declares ToolState, so the constructor and destructor are defined here, where
// unique_ptr can see the complete type.
Session::Session(std::string id) : tools_(std::make_unique<ToolState>(std::move(id))) {}
Session::~Session() = default;

std::optional<Reply> Session::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;  // a blank line
  ojson msg;
  try {
    msg = ojson::parse(line);
  } catch (const ojson::parse_error& e) {
    return error_reply(nullptr, kParseError, fmt::format("Parse error: {}", e.what()));
  }
  // An array of requests parses but stops here, so a whole batch gets one error with a null id.
  if (!msg.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request: a message is one JSON object");
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  if (has_id && !valid_id(*id_it))
    return error_reply(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or an integer");
  // Null stands for a missing id: an object with neither method, result nor error is answered
  // under it.
  const ojson id = has_id ? *id_it : ojson(nullptr);
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A response to the server: it sends no requests, so there is nothing to match.
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return error_reply(id, kInvalidRequest, "Invalid Request: no method");
  }
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0" || !method_it->is_string()) {
    // Without an id a malformed message counts as a notification, so even this error is not sent.
    if (!has_id) return std::nullopt;
    return error_reply(id, kInvalidRequest, "Invalid Request: expected \"jsonrpc\":\"2.0\" and a string method");
  }
  // Notifications (initialized, cancelled, ...) never get an answer, and the
  // server needs none of them.
  if (!has_id) return std::nullopt;
  ojson params = ojson::object();
  if (auto p = msg.find("params"); p != msg.end()) {
    // An explicit null is refused here, while a null "arguments" in tools/call counts as absent.
    if (!p->is_object()) return error_reply(id, kInvalidParams, "Invalid params: params must be an object");
    params = *p;
  }
  // Catches what call_tool does not turn into a tool result, so one failing request does not end
  // the server's loop.
  try {
    return answer(id, method_it->get<std::string>(), params);
  } catch (const std::exception& e) {
    return error_reply(id, kInternalError, fmt::format("Internal error: {}", e.what()));
  }
}

Reply Session::answer(const ojson& id, const std::string& method, const ojson& params) {
  if (method == "initialize") {
    auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return error_reply(id, kInvalidParams, "Invalid params: initialize needs protocolVersion (a string)");
    const auto& versions = supported_versions();
    // A request for "2024-11-05" gets that version back; one for "2030-01-01" keeps the default,
    // "2025-11-25".
    std::string version = versions.front();
    for (const auto& v : versions)
      if (*asked == v) version = v;
    ojson result{{"protocolVersion", version},
                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                 {"serverInfo", {{"name", "vesk"}, {"version", kVersion}}},
                 {"instructions", kInstructions}};
    return {result_line(id, result), {}};
  }
  if (method == "ping") return {result_line(id, ojson::object()), {}};
  if (method == "tools/list") return {result_line(id, ojson{{"tools", tool_list()}}), {}};
  if (method == "tools/call") {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
      return error_reply(id, kInvalidParams, "Invalid params: tools/call needs name (a string)");
    // An unknown tool is a protocol error, whereas a known tool that fails gives a normal result
    // with isError.
    if (!has_tool(name->get<std::string>()))
      return error_reply(id, kInvalidParams, fmt::format("Invalid params: unknown tool '{}'", name->get<std::string>()));
    ojson arguments = ojson::object();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
      arguments = *a;
    }
    ToolAnswer t = call_tool(*tools_, name->get<std::string>(), arguments);
    return {result_line(id, t.result), std::move(t.after_write)};
  }
  return error_reply(id, kMethodNotFound, fmt::format("Method not found: {}", method));
}

}  // namespace vesk::mcp
