/*
 * Turns input lines into JSON-RPC answers and runnable tool calls. read_line bounds and parses a
 * line and splits a batch, handle checks the envelope of one message, and answer either builds the
 * response or packs a tools/call into a job. The agreed version_ is the state that links calls:
 * initialize sets it and read_line consults it to decide whether an array is accepted. A job uses
 * the session's ToolState through a plain pointer, so the Session must outlive the jobs it hands
 * out. A Request carries cancellation into a running job, with its flags guarded by a mutex.
 */
#include "mcp/protocol.h"

#include <fmt/format.h>

#include "base/version.h"
#include "mcp/tools.h"

namespace vesk::mcp {

namespace {

// What a host shows the model about the server as a whole.
constexpr const char* kInstructions =
    "vesk connects this agent with other agent sessions on the same machine (and on other machines through a "
    "relay). Use list_agents to see who is reachable, send_message to write to one of them, read_messages to "
    "take the messages sent to you (pass the cursor of each answer back as 'ack' on your next read_messages "
    "call: until you do, its messages come again, flagged as repeats), and set_alarm / list_alarms / "
    "cancel_alarm to have a reminder delivered to you as a message at a given time.";

// A JSON-RPC id is a string or an integer; MCP allows no null id in a request.
bool valid_id(const ojson& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Both callbacks stay empty, so whoever writes a Reply must test them before calling: an empty
// std::function throws when called.
Reply error_reply(const ojson& id, int code, std::string_view message) {
  return {error_message(id, code, message), {}, {}};
}

Work reply_now(Reply r) {
  Work w;
  w.reply = std::move(r);
  return w;
}

Work error_work(const ojson& id, int code, std::string_view message) {
  return reply_now(error_reply(id, code, message));
}

// The progress token of a request's params._meta, or null.
ojson progress_token(const ojson& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  auto token = meta->find("progressToken");
  // A token of another type, such as 1.5 or an object, counts as none: the call still runs, only
  // without progress.
  if (token == meta->end() || !valid_id(*token)) return nullptr;
  return *token;
}

// The protocol version a request names in its _meta, or null when it names none.
ojson meta_version(const ojson& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  auto version = meta->find(kProtocolVersionMeta);
  // The value is passed on whatever its type, so that handle can refuse a number or an object here
  // instead of overlooking it. An explicit null reads the same as a missing key.
  return version == meta->end() ? ojson(nullptr) : *version;
}

ojson server_info() { return ojson{{"name", "vesk"}, {"version", kVersion}}; }

// A result in the terms of the sessionless revision: its kind, and the
// server's identity in its _meta; the results a client may cache say for
// how long (not at all: they are cheap to ask again).
ojson sessionless_result(ojson result, bool cacheable) {
  result["resultType"] = "complete";
  if (cacheable) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  // An object already in _meta keeps its other keys; anything else there is replaced, because a
  // key cannot be set on a string or a number.
  if (!result.contains("_meta") || !result["_meta"].is_object()) result["_meta"] = ojson::object();
  result["_meta"][kServerInfoMeta] = server_info();
  return result;
}

// Why a line is refused before it is parsed: nesting deeper than kMaxDepth
// or more than kMaxValues values (counted by their openings and separators,
// outside strings); none when it may be parsed.
std::optional<std::string> shape_error(std::string_view line) {
  // For {"a":[1,2]} the brace, the colon, the bracket and the comma each add one, so values ends
  // at 4, while depth peaks at 2 and returns to 0.
  size_t depth = 0, values = 0;
  bool in_string = false, escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // The 64th level still passes and the 65th is refused. An opening also falls through to be
        // counted as a value, so empty containers such as [[],[]] use up the value limit too.
        if (++depth > kMaxDepth) return fmt::format("Invalid Request: nested deeper than {} levels", kMaxDepth);
        [[fallthrough]];
      case ',':
      case ':':
        if (++values > kMaxValues) return fmt::format("Invalid Request: more than {} values in one line", kMaxValues);
        break;
      case ']':
      case '}':
        // depth is unsigned, so a stray closing bracket must not take it below zero, where it
        // would wrap to a huge number. Unbalanced brackets are left for the parser to report.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

// The id is null because the line is dropped unparsed, so the request it belonged to is unknown.
ojson line_too_long() {
  return error_message(
      nullptr, kInvalidRequest,
      fmt::format("Invalid Request: a line holds at most {} bytes; this longer one was dropped", kMaxLineBytes));
}

Request::Request(ojson progress_token, std::function<void(const ojson&)> notify)
    : token_(std::move(progress_token)), notify_(std::move(notify)) {}

bool Request::cancelled() const {
  std::lock_guard<std::mutex> lock(m_);
  return cancelled_;
}

void Request::cancel() {
  {
    // The flag changes under the mutex that wait_until holds while it tests its condition. Without
    // the lock, the change and the notification could both fall between that test and the sleep,
    // and the waiter would sleep on to its deadline.
    std::lock_guard<std::mutex> lock(m_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

// Leaves cancelled_ alone, so cancelled() still tells a request the host gave up from one that
// merely may not wait any longer.
void Request::end_waiting() {
  {
    std::lock_guard<std::mutex> lock(m_);
    waiting_ended_ = true;
  }
  wake_.notify_all();
}

bool Request::stopped() const {
  std::lock_guard<std::mutex> lock(m_);
  return cancelled_ || waiting_ended_;
}

bool Request::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(m_);
  // The condition is tested before sleeping and after each wake-up, so a request stopped earlier
  // returns at once and a spurious wake-up does not end the wait. Neither flag is ever cleared, so
  // a stopped request stays stopped.
  wake_.wait_until(lock, until, [&] { return cancelled_ || waiting_ended_; });
  return cancelled_ || waiting_ended_;
}

void Request::progress(double progress, double total, std::string_view message) {
  // handle_line passes an empty notify_ even when the request has a token, hence both tests. The
  // mutex is not taken: token_ and notify_ do not change after construction, and a slow write must
  // not hold up cancel().
  if (token_.is_null() || !notify_) return;
  notify_(ojson{{"jsonrpc", "2.0"},
                {"method", "notifications/progress"},
                {"params", {{"progressToken", token_}, {"progress", progress}, {"total", total}, {"message", message}}}});
}

const std::vector<std::string>& supported_versions() {
  // The order matters: answer falls back to the first entry when a client asks for a version that
  // is not listed.
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::string dump_line(const ojson& message) {
  // An indent of -1 keeps the output on one line, and line feeds inside strings come out escaped,
  // so a message cannot break the line framing. The replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  return message.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

ojson result_message(const ojson& id, const ojson& result) {
  return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

ojson error_message(const ojson& id, int code, std::string_view message) {
  return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Session::Session(std::string id) : tools_(std::make_unique<ToolState>(std::move(id))) {}
// Defined here because the header only declares ToolState, and unique_ptr needs the complete type
// to delete it.
Session::~Session() = default;

Incoming Session::read_line(std::string_view line) const {
  Incoming in;
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return in;  // a blank line
  if (auto shape = shape_error(line)) {
    in.refusal = error_message(nullptr, kInvalidRequest, *shape);
    return in;
  }
  ojson parsed;
  try {
    parsed = ojson::parse(line);
  } catch (const std::exception& e) {
    // Not JSON, or a number no double holds (1e999): the library says which.
    in.refusal = error_message(nullptr, kParseError, fmt::format("Parse error: {}", e.what()));
    return in;
  }
  if (!parsed.is_array()) {
    in.messages.push_back(std::move(parsed));
    return in;
  }
  // version_ is empty until initialize succeeds, so an array sent before that is refused as well.
  if (version_ != kBatchVersion) {
    in.refusal = error_message(nullptr, kInvalidRequest,
                               fmt::format("Invalid Request: a message is one JSON object (batches only in a session "
                                           "of protocol version {})",
                                           kBatchVersion));
    return in;
  }
  if (parsed.empty()) {
    in.refusal = error_message(nullptr, kInvalidRequest, "Invalid Request: an empty batch");
    return in;
  }
  in.batch = true;
  // The elements are not checked here. handle judges each one alone, so in [1, {a valid ping}] the
  // 1 gets an error with a null id and the ping is still answered.
  for (auto& m : parsed) in.messages.push_back(std::move(m));
  return in;
}

Work Session::handle(const ojson& msg, bool in_batch) {
  if (!msg.is_object()) return error_work(nullptr, kInvalidRequest, "Invalid Request: a message is one JSON object");
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  // A fraction such as 1.5 and an explicit null are refused here, with a null id in the answer
  // since the one given cannot be echoed.
  if (has_id && !valid_id(*id_it))
    return error_work(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or an integer");
  const ojson id = has_id ? *id_it : ojson(nullptr);
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A response to the server: it sends no requests, so there is nothing to match.
    if (msg.contains("result") || msg.contains("error")) return {};
    return error_work(id, kInvalidRequest, "Invalid Request: no method");
  }
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0" || !method_it->is_string()) {
    // Without an id this is a notification, and even a malformed one gets no answer.
    if (!has_id) return {};
    return error_work(id, kInvalidRequest, "Invalid Request: expected \"jsonrpc\":\"2.0\" and a string method");
  }
  auto params_it = msg.find("params");
  const bool params_object = params_it != msg.end() && params_it->is_object();
  // Notifications never get an answer; the only one the server acts on is a
  // cancellation.
  if (!has_id) {
    Work w;
    if (*method_it == "notifications/cancelled" && params_object) {
      auto target = params_it->find("requestId");
      // The id is only passed on; finding the running request is up to the caller. A missing or
      // malformed requestId leaves the Work empty.
      if (target != params_it->end() && valid_id(*target)) w.cancel = *target;
    }
    return w;
  }
  if (params_it != msg.end() && !params_object)
    return error_work(id, kInvalidParams, "Invalid params: params must be an object");
  // The conditional yields a temporary, either a copy of the params or an empty object, and
  // binding it to a const reference keeps it alive until handle returns.
  const ojson& params = params_object ? *params_it : ojson::object();
  const ojson asked = meta_version(params);
  // Versions that initialize accepts are refused here too: naming kBatchVersion in _meta gets this
  // error, since only kSessionlessVersion may be named there.
  if (!asked.is_null() && asked != kSessionlessVersion) {
    ojson refusal = error_message(
        id, kUnsupportedProtocolVersion,
        fmt::format("Unsupported protocol version {}: a request names {} in its _meta, or no version there",
                    asked.is_string() ? asked.get<std::string>() : asked.dump(), kSessionlessVersion));
    refusal["error"]["data"] = {{"supported", {kSessionlessVersion}}, {"requested", asked}};
    return reply_now({std::move(refusal), {}, {}});
  }
  try {
    // server/discover is served in sessionless terms even when the request names no version, so a
    // client can ask before it knows which one to use.
    return answer(id, method_it->get<std::string>(), params, in_batch,
                  asked == kSessionlessVersion || *method_it == "server/discover");
  } catch (const std::exception& e) {
    return error_work(id, kInternalError, fmt::format("Internal error: {}", e.what()));
  }
}

Work Session::answer(const ojson& id, const std::string& method, const ojson& params, bool in_batch,
                     bool sessionless) {
  // Each method but tools/call returns within this block, so initialize ends as "Method not found"
  // and version_ stays untouched. tools/call goes on to the code shared with sessions below.
  if (sessionless) {
    // No session: initialize belongs to the older versions, and batches too.
    if (in_batch) return error_work(id, kInvalidRequest, "Invalid Request: no batches in protocol version 2026-07-28");
    if (method == "server/discover") {
      ojson versions = ojson::array({kSessionlessVersion});
      for (const auto& v : supported_versions()) versions.push_back(v);
      ojson result{{"supportedVersions", versions},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"instructions", kInstructions}};
      return reply_now({result_message(id, sessionless_result(std::move(result), true)), {}, {}});
    }
    if (method == "ping") return reply_now({result_message(id, sessionless_result(ojson::object(), false)), {}, {}});
    if (method == "tools/list")
      return reply_now({result_message(id, sessionless_result(ojson{{"tools", tool_list()}}, true)), {}, {}});
    if (method != "tools/call") return error_work(id, kMethodNotFound, fmt::format("Method not found: {}", method));
  }
  if (method == "initialize") {
    if (in_batch) return error_work(id, kInvalidRequest, "Invalid Request: initialize is never part of a batch");
    auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return error_work(id, kInvalidParams, "Invalid params: initialize needs protocolVersion (a string)");
    const auto& versions = supported_versions();
    // Starts from the newest and is replaced only by an exact match. Refused attempts return
    // above, so they leave an earlier agreement standing; a later valid initialize replaces it.
    version_ = versions.front();
    for (const auto& v : versions)
      if (*asked == v) version_ = v;
    ojson result{{"protocolVersion", version_},
                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                 {"serverInfo", server_info()},
                 {"instructions", kInstructions}};
    return reply_now({result_message(id, result), {}, {}});
  }
  if (method == "ping") return reply_now({result_message(id, ojson::object()), {}, {}});
  if (method == "tools/list") return reply_now({result_message(id, ojson{{"tools", tool_list()}}), {}, {}});
  if (method == "tools/call") {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
      return error_work(id, kInvalidParams, "Invalid params: tools/call needs name (a string)");
    if (!has_tool(name->get<std::string>()))
      return error_work(id, kInvalidParams,
                        fmt::format("Invalid params: unknown tool '{}'", name->get<std::string>()));
    ojson arguments = ojson::object();
    // A null counts as no arguments, so the tool receives an empty object in both cases.
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) return error_work(id, kInvalidParams, "Invalid params: arguments must be an object");
      arguments = *a;
    }
    Work w;
    w.request_id = id;
    w.progress_token = progress_token(params);
    w.may_wait = tool_may_wait(name->get<std::string>());
    // The job may run after handle has returned, so it owns copies of the id, the tool name and
    // the arguments; only tools is borrowed from the session.
    w.job = [tools = tools_.get(), id, tool = name->get<std::string>(), arguments = std::move(arguments),
             sessionless](Request& request) -> std::optional<Reply> {
      // The try block in handle covers building the job, not running it. An exception that left a
      // job on its own thread would end the process, so it becomes an error response here.
      try {
        auto t = call_tool(*tools, tool, arguments, request);
        if (!t) return std::nullopt;
        ojson result = sessionless ? sessionless_result(std::move(t->result), false) : std::move(t->result);
        return Reply{result_message(id, result), std::move(t->handing), std::move(t->disowned)};
      } catch (const std::exception& e) {
        return error_reply(id, kInternalError, fmt::format("Internal error: {}", e.what()));
      }
    };
    return w;
  }
  return error_work(id, kMethodNotFound, fmt::format("Method not found: {}", method));
}

std::optional<std::string> Session::handle_line(std::string_view line) {
  Incoming in = read_line(line);
  if (in.refusal) return dump_line(*in.refusal);
  ojson answers = ojson::array();
  std::vector<std::function<void()>> handing;
  for (const ojson& m : in.messages) {
    Work w = handle(m, in.batch);
    if (w.reply) answers.push_back(std::move(w.reply->message));
    if (!w.job) continue;
    // Nothing else holds this Request, so it is never stopped, and a job that waits does so until
    // its own deadline.
    Request request(w.progress_token, {});
    if (auto r = w.job(request)) {
      answers.push_back(std::move(r->message));
      if (r->handing) handing.push_back(std::move(r->handing));
    }
  }
  // The callbacks run after the last message of the line, so a later call in the same batch does
  // not yet see what an earlier one will record as handed out.
  for (auto& f : handing) f();
  // A batch made up only of notifications yields no line at all rather than an empty array.
  if (answers.empty()) return std::nullopt;
  // A batch of one is still answered by an array. Outside a batch there is at most one answer,
  // because handle returns a reply or a job, not both.
  return dump_line(in.batch ? answers : answers.front());
}

}  // namespace vesk::mcp
