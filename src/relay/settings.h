// The relay's settings, the files it keeps in a home, and connecting to
// Redis with them. Every file name of the relay is spelled here:
//
//   <home>/relay/config.json   {"url", "node", "password_file"} of the last
//                              relay that reached Redis from here
//   <home>/relay/node-id       this home's node id, made once
//   <home>/relay/node-name     the node name it holds and since when
//   <home>/relay/outbox.db     the outbox (outbox.h)
//   <home>/relay/outbox.waiting  present while the outbox may hold rows
//   <home>/relay/relay.lock    held by the running relay: one per home
//   <home>/relay/behind/<id>   mail from here may wait in the id's mailbox
//
// No copy of the password is written: a relay given one by file records the
// file's path, and senders read that file; one given it by environment
// leaves senders without it, and they hand remote messages to the relay
// through the outbox unless their own environment has it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "platform/fs.h"
#include "relay/redis.h"

namespace vesk::relay {

namespace fs = std::filesystem;

// The relay's folder of a home and the files in it.
struct Files {
  fs::path dir;
  fs::path config() const { return dir / "config.json"; }
  fs::path node_id() const { return dir / "node-id"; }
  // "<name> <since>": the node name this home holds, since when (server epoch ms).
  fs::path node_name() const { return dir / "node-name"; }
  // Where earlier versions kept a copy of the password; removed on start.
  fs::path old_password() const { return dir / "password"; }
  fs::path outbox() const { return dir / "outbox.db"; }
  // Present while the outbox may hold rows: a sender that finds it missing
  // need not open the outbox to know that nothing waits (outbox.h).
  fs::path outbox_flag() const { return dir / "outbox.waiting"; }
  fs::path lock() const { return dir / "relay.lock"; }
  // Present while messages senders of this home put in the id's mailbox may
  // still wait there: a sender then queues behind them even when the id's
  // listener runs here, and the relay removes it once it has read the
  // mailbox to its end (serve.cpp).
  fs::path behind(std::string_view id) const { return dir / "behind" / platform::path_from_utf8(id); }
};
// The files of the home this process uses (TROV_HOME).
Files home_files();

struct Settings {
  std::string url;
  redis::Address address;
  std::string node;
  std::optional<std::string> password;
  std::optional<fs::path> password_file;  // where the password came from, when a file
};

// The settings of `vesk relay`: the URL from --redis, else VESK_REDIS_URL;
// the node from --node, else the host name; the password from the file, else
// VESK_REDIS_PASSWORD. An error text for what is missing or wrong, including
// a missing password for a server that is not on this machine.
Result<Settings> resolve_settings(std::optional<std::string> url, std::optional<std::string> node,
                                  std::optional<fs::path> password_file);

// What the relay writes for the senders of its home, and what they read back
// (none when no relay ran here).
Status save_settings(const Files& f, const Settings& s);
std::optional<Settings> load_settings(const Files& f);
// The text of config.json, and the settings read back from it (without the
// password, which load_settings reads from the file named there): none when
// the text is not such a file or names no usable address or node.
std::string settings_text(const Settings& s);
std::optional<Settings> parse_settings_text(std::string_view text);

// This home's node id: made once (random), then read back.
Result<std::string> load_node_id(const Files& f);

// Raises Files::behind for the id (touched: its time is within a quarter of
// a second of the latest send).
void raise_behind(const Files& f, std::string_view id);

// When this home first held the node name (as the relay recorded it), and
// recording it.
std::optional<int64_t> load_held_since(const Files& f, std::string_view node);
void save_held_since(const Files& f, std::string_view node, int64_t since);

// True when a relay holds this home's lock now.
bool relay_running(const Files& f);

// ---- connecting ----------------------------------------------------------------

enum class Reach { ok, unreachable, refused };

struct Link {
  Reach reach = Reach::unreachable;
  std::optional<redis::Connection> conn;
  std::string problem;
};

// Connects, authenticates and selects the database. With `ping`, a server
// that wants a password nobody gave is told apart from one that cannot be
// reached (senders skip it: their next command fails the same way).
Link connect(const Settings& s, bool ping);

// The server's maxmemory-policy, from INFO memory, else CONFIG GET; an error
// when Redis lets this user read neither.
Result<std::string> eviction_policy(redis::Connection& c);
// Whether this Redis user may run every command the relay runs: each is
// tried once on a key that does not exist, in a form that writes nothing
// there. An error naming the first that Redis refused (NOPERM).
Status check_access(redis::Connection& c);

// Whether Redis keeps every key until it is deleted: under any other policy
// it may evict mailboxes (allkeys-*), or heartbeats and marks, which carry a
// time to live (volatile-*), when it reaches maxmemory.
inline bool keeps_every_key(std::string_view policy) { return policy == "noeviction"; }

}  // namespace vesk::relay
