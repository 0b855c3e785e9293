#include "relay/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "foundation/text.h"

namespace vesk::redis {

namespace {

// The whole text must be a decimal number from 0 to max: "6379" gives 6379, while "6379x", "+1"
// and an empty text give none.
std::optional<int64_t> number(std::string_view s, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Copies a reply with all it nests, so that the hiredis reply can be freed right after.
Value copy(const redisReply* r) {
  Value v;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      v.kind = Value::Kind::string;
      // The length is passed along because a Redis string may hold NUL bytes, which would
      // otherwise cut it short.
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      v.kind = Value::Kind::status;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      v.kind = Value::Kind::error;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = Value::Kind::integer;
      v.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = Value::Kind::array;
      v.items.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) v.items.push_back(copy(r->element[i]));
      break;
    // A nil reply ends up here, as does any type without a case above.
    default:
      v.kind = Value::Kind::nil;
  }
  return v;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  // The remainder below a second becomes microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

// Messages show a text from outside (a settings file, the environment) with
// its control characters escaped and bad UTF-8 replaced: a raw one could end
// the line or start a terminal command.
std::string shown(std::string_view text) { return escape_controls(repair_utf8(text)); }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A host name or IPv4 address: letters, digits, '-', '.' and '_'. Anything
// else (a blank, a control character, a NUL that would end the name where
// the resolver reads it) names no host.
bool plain_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), name_char);
}

// An IPv6 address as written in brackets: hex digits, ':' and '.' (an
// embedded IPv4 address), at least one ':', and an optional "%zone".
bool ipv6_host(std::string_view host) {
  size_t percent = host.find('%');
  std::string_view addr = host.substr(0, percent);
  if (addr.find(':') == std::string_view::npos) return false;
  // The cast matters: isxdigit has undefined behaviour for a negative char, which a byte above 127
  // can be.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; };
  if (!std::all_of(addr.begin(), addr.end(), hex)) return false;
  if (percent == std::string_view::npos) return true;
  std::string_view zone = host.substr(percent + 1);
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), name_char);
}

}  // namespace

Result<Address> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (!url.starts_with(scheme))
    return Error{fmt::format("'{}' is not a redis:// address (redis://[user@]host[:port][/db])", shown(url))};
  std::string_view rest = url.substr(scheme.size());
  Address a;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      // The limit of 1048576 keeps the cast to int below within range.
      auto n = number(db, 1 << 20);
      if (!n) return Error{fmt::format("'{}' is not a database number", shown(db))};
      a.db = static_cast<int>(*n);
    }
    rest = rest.substr(0, slash);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    // A ':' before the '@' means user:password. The message does not repeat the text, as it would
    // show the password.
    if (user.find(':') != std::string_view::npos)
      return Error{"the address holds a password; give it in VESK_REDIS_PASSWORD or --password-file instead"};
    bool plain = valid_utf8(user);
    for (size_t i = 0; plain && i < user.size(); ++i) plain = user[i] != ' ' && control_at(user, i) == 0;
    if (!plain) return Error{fmt::format("'{}' is not a user name", shown(user))};
    a.user = std::string(user);
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error{fmt::format("'{}' lacks the closing ']'", shown(rest))};
    // The host is stored without its brackets; address_text puts them back.
    a.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return Error{fmt::format("'{}' is not host:port", shown(rest))};
      port = after.substr(1);
    }
    if (!ipv6_host(a.host)) return Error{fmt::format("'{}' is not an IPv6 address", shown(a.host))};
  } else {
    // Splitting at the last ':' leaves a ':' in the host when an IPv6 address lacks its brackets:
    // "::1:6379" gives host "::1", which is refused below with a hint.
    size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (a.host.empty()) return Error{fmt::format("'{}' names no host", shown(url))};
    if (a.host.find(':') != std::string::npos)
      return Error{fmt::format("'{}': an IPv6 address is written in brackets, as in redis://[::1]:6379", shown(url))};
    if (!plain_host(a.host)) return Error{fmt::format("'{}' is not a host name or address", shown(a.host))};
  }
  // An empty port, as in "host:", keeps the default. Port 0 passes number() and is therefore
  // refused separately.
  if (!port.empty()) {
    auto n = number(port, 65535);
    if (!n || *n == 0) return Error{fmt::format("'{}' is not a port", shown(port))};
    a.port = static_cast<uint16_t>(*n);
  }
  return a;
}

// An IPv6 host gets brackets, since its own colons would run into the one before the port.
std::string address_text(const Address& a) {
  if (a.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.host, a.port);
  return fmt::format("{}:{}", a.host, a.port);
}

namespace {

// An IPv4 address in dotted-quad form (four numbers 0-255) whose first
// number is 127: a host name such as "127.example.com" is not one.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  unsigned first = 0;
  while (!host.empty()) {
    size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    unsigned value = 0;  // unsigned: from_chars then takes no sign
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // An empty part, as in "127..0.1", fails in from_chars. The length limit also refuses padded
    // numbers such as "0127".
    if (ec != std::errc() || end != part.data() + part.size() || part.size() > 3 || value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;  // a trailing dot
  }
  return parts == 4 && first == 127;
}

}  // namespace

// The host is compared as parse_url stores it, so the IPv6 form has no brackets.
bool is_loopback(const Address& a) { return a.host == "localhost" || a.host == "::1" || is_ipv4_loopback(a.host); }

Result<std::optional<Value>> parse_reply(std::string_view bytes) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  if (!reader) return Error{"out of memory"};
  if (redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK) return Error{reader->errstr};
  void* raw = nullptr;
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return Error{reader->errstr};
  // No reply and no error means the bytes end before the reply does: the caller gets an empty
  // optional. Bytes after the first complete reply are not looked at.
  if (!raw) return std::optional<Value>();
  ReplyPtr reply(static_cast<redisReply*>(raw));
  return std::optional<Value>(copy(reply.get()));
}

// The first time-out limits connecting, the second each later read or write. The user and database
// of the address are not applied here.
Result<Connection> Connection::open(const Address& a, std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds reply_timeout) {
  redisContext* c = redisConnectWithTimeout(a.host.c_str(), a.port, to_timeval(timeout));
  if (!c) return Error{"out of memory"};
  // From here on conn owns the context, so the error returns below free it too.
  Connection conn(c);
  if (c->err) return Error{fmt::format("cannot connect to {}: {}", address_text(a), c->errstr)};
  if (redisSetTimeout(c, to_timeval(reply_timeout)) != REDIS_OK)
    return Error{fmt::format("cannot set the time-out: {}", c->errstr)};
  conn.reply_timeout_ = reply_timeout;
  return conn;
}

Connection::Connection(Connection&& o) noexcept
    : ctx_(o.ctx_), reply_timeout_(o.reply_timeout_), broken_(o.broken_) {
  // Without this both objects would free the same context. The emptied one answers further
  // commands with the lost-connection error.
  o.ctx_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  // On self-assignment the context would be freed and then kept in use.
  if (this != &o) {
    if (ctx_) redisFree(ctx_);
    ctx_ = o.ctx_;
    reply_timeout_ = o.reply_timeout_;
    broken_ = o.broken_;
    o.ctx_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (ctx_) redisFree(ctx_);
}

Error Connection::fail(std::string_view what) {
  // After a time-out the late reply may still arrive and would be taken for the answer to the next
  // command, so the connection is not used again.
  broken_ = true;
  // The context may hold no error when a reply is merely missing, hence the fallback text.
  std::string why = ctx_ && ctx_->err ? ctx_->errstr : "no reply";
  // A read that timed out ends with EAGAIN, which hiredis words as the
  // system does ("Resource temporarily unavailable").
  if (ctx_ && ctx_->err == REDIS_ERR_IO && why == "Resource temporarily unavailable")
    why = fmt::format("no reply within {:.1f} s", static_cast<double>(reply_timeout_.count()) / 1000);
  return Error{fmt::format("{}: {}", what, why)};
}

Result<Value> Connection::command(const std::vector<std::string_view>& args) {
  auto replies = pipeline({args});
  if (!replies) return replies.error();
  // A pipeline that succeeds returns one value per command, so front() exists.
  return std::move(replies->front());
}

// Queues all commands before reading any reply; Redis answers in the order sent, so the value at
// index i belongs to command i. On failure the replies already read are dropped, and some commands
// may have taken effect all the same.
Result<std::vector<Value>> Connection::pipeline(const std::vector<std::vector<std::string_view>>& commands) {
  if (broken_ || !ctx_) return Error{"the connection to Redis was lost"};
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& args : commands) {
    // Both arrays can be reused because hiredis copies each command into its output buffer. The
    // lengths are needed as a string_view need not end in a NUL.
    argv.clear();
    lens.clear();
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
      return fail("cannot send to Redis");
  }
  std::vector<Value> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The first call also sends what is queued, so a write error can show up here.
    if (redisGetReply(ctx_, &raw) != REDIS_OK || !raw) return fail("Redis did not answer");
    ReplyPtr reply(static_cast<redisReply*>(raw));
    out.push_back(copy(reply.get()));
  }
  return out;
}

}  // namespace vesk::redis
