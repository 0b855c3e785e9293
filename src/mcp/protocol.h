// The MCP server's protocol: JSON-RPC 2.0, one message per line, over the
// server's standard streams. A Session checks each message and says what it
// asks for: a response ready now, or a tool call to run on a thread of its
// own (server.cpp runs them, so requests are served concurrently).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
// The one version whose sessions may send JSON-RPC batches (a line that is an
// array of messages, answered by one array); the others refuse them.
inline constexpr std::string_view kBatchVersion = "2025-03-26";
// The revision served without a session: a request that names it in
// _meta["io.modelcontextprotocol/protocolVersion"] (with the client's
// capabilities and info beside it) is answered in its terms, whatever
// initialize did or did not agree: results carry resultType, server/discover
// says what the server supports. A request without that key is served as
// the versions above serve it, exactly.
inline constexpr std::string_view kSessionlessVersion = "2026-07-28";
inline constexpr const char* kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kServerInfoMeta = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A request naming a protocol version in its _meta that the server does not serve.
inline constexpr int kUnsupportedProtocolVersion = -32022;

// What one line may hold. The largest request a host may send is a
// send_message of a 16 MiB body with every byte escaped as \u00XX (6 bytes):
// a line may be that long and 64 KiB more. Nesting and the number of values
// are bounded before the line is parsed, so neither parsing nor copying nor
// freeing a message recurses deep or builds a tree much larger than the
// line; a request needs a few levels and a few dozen values.
inline constexpr size_t kMaxLineBytes = size_t{6} * 16 * 1024 * 1024 + 64 * 1024;
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxValues = 100000;
// The refusal of a line longer than kMaxLineBytes (the reader drops the rest
// of it unread into memory).
ojson line_too_long();

// One request while it runs: whether the host gave up on it
// (notifications/cancelled, or standard input closed) and the progress
// notifications it asked for with a progressToken. The server cancels it;
// the call that runs it asks and waits.
class Request {
 public:
  // `notify` writes one notification; `progress_token` is null when the
  // request asked for none.
  Request(ojson progress_token, std::function<void(const ojson&)> notify);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The host gave up on it: its response is not written.
  bool cancelled() const;
  void cancel();
  // Standard input closed: a call that waits ends without a response; one
  // that does not is answered.
  void end_waiting();
  // Cancelled, or waiting ended.
  bool stopped() const;
  // Waits until `until`, or less when the request is stopped meanwhile;
  // true when it is stopped.
  bool wait_until(std::chrono::steady_clock::time_point until);
  bool wants_progress() const { return !token_.is_null(); }
  // notifications/progress with the request's token; `progress` grows from
  // one call to the next.
  void progress(double progress, double total, std::string_view message);

 private:
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool waiting_ended_ = false;
  ojson token_;
  std::function<void(const ojson&)> notify_;
};

// A response. `handing` runs just before it is written (so that a host
// that reads it and asks again at once finds what it handed out recorded);
// `disowned` undoes that when the write then fails, or when the host
// cancelled the request after it was written (the cancellation crossed the
// answer: the host drops it unread). A response whose request was cancelled
// before it was written is not written, and neither runs.
struct Reply {
  ojson message;
  std::function<void()> handing;
  std::function<void()> disowned;
};

// A tools/call, run on a thread of its own: its response, or none when the
// request was cancelled.
using Job = std::function<std::optional<Reply>(Request&)>;

// What one message from the host asks of the server: a response ready now,
// a call to run, a request to cancel, or nothing (notifications, responses).
struct Work {
  std::optional<Reply> reply;
  Job job;
  ojson request_id;             // the job's request id
  ojson progress_token;         // the job's _meta.progressToken, or null
  bool may_wait = false;        // the job may wait long (read_messages); others are short
  std::optional<ojson> cancel;  // the id named by notifications/cancelled
};

// The messages of one line, or the response that refuses the line.
struct Incoming {
  std::vector<ojson> messages;
  bool batch = false;
  std::optional<ojson> refusal;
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

  // A blank line holds no message. An array is a batch in a session that
  // negotiated kBatchVersion; in any other it is refused. A line that is not
  // JSON, holds a number out of range, or nests or counts beyond the bounds
  // above is refused, never thrown.
  Incoming read_line(std::string_view line) const;
  // One message, from one thread at a time (the server's reader).
  Work handle(const ojson& message, bool in_batch);
  // A whole line served in place, calls run at once and never cancelled: the
  // response line, or none. For tests and the fuzz harness.
  std::optional<std::string> handle_line(std::string_view line);

 private:
  Work answer(const ojson& id, const std::string& method, const ojson& params, bool in_batch, bool sessionless);
  std::unique_ptr<ToolState> tools_;
  std::string version_;  // agreed by initialize; empty before
};

// A message as one compact line, without its line feed.
std::string dump_line(const ojson& message);
ojson result_message(const ojson& id, const ojson& result);
ojson error_message(const ojson& id, int code, std::string_view message);

}  // namespace vesk::mcp
