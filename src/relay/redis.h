// A thin RAII layer over hiredis: the address of a Redis server, one
// blocking connection, and replies copied into plain values so that no
// hiredis type leaves redis.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

struct redisContext;

namespace vesk::redis {

// redis://[user@]host[:port][/db]; port 6379 and database 0 by default. IPv6
// hosts are written in brackets: redis://[::1]:6379. A host is a name or an
// address (letters, digits, '-', '.', '_'; in brackets hex digits, ':', '.'
// and a "%zone"); a user name holds no blank or control character.
struct Address {
  std::string host;
  uint16_t port = 6379;
  int db = 0;
  std::string user;  // empty: the default user
};
Result<Address> parse_url(std::string_view url);
// "host:port" ("[host]:port" for IPv6), for messages.
std::string address_text(const Address& a);
// localhost, 127.0.0.0/8 or ::1: a server only this machine can reach.
bool is_loopback(const Address& a);

// One reply. A Redis error reply is a value of kind `error`, not a failed
// command: the connection still works.
struct Value {
  enum class Kind { nil, string, status, error, integer, array };
  Kind kind = Kind::nil;
  std::string text;  // string, status and error
  long long integer = 0;
  std::vector<Value> items;
  bool is_error() const { return kind == Kind::error; }
  bool is_nil() const { return kind == Kind::nil; }
};

// The first reply in `bytes` as Redis writes it on the wire (RESP); none
// when the bytes hold no whole reply yet, an error when they are not RESP.
Result<std::optional<Value>> parse_reply(std::string_view bytes);

// A connection that waits for each reply (blocking, with a time-out per
// read and write). A failed command (the server went away, the time-out
// passed) leaves the connection broken: every later command fails at once.
class Connection {
 public:
  // Connects within `timeout`; commands then wait up to `reply_timeout`.
  static Result<Connection> open(const Address& a, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds reply_timeout);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Value> command(const std::vector<std::string_view>& args);
  // Sends every command, then reads every reply in order.
  Result<std::vector<Value>> pipeline(const std::vector<std::vector<std::string_view>>& commands);
  bool broken() const { return broken_; }

 private:
  explicit Connection(redisContext* c) : ctx_(c) {}
  Error fail(std::string_view what);
  redisContext* ctx_ = nullptr;
  std::chrono::milliseconds reply_timeout_{0};
  bool broken_ = false;
};

}  // namespace vesk::redis
