/*
 * Works out how a relay reaches Redis, keeps those settings and a few small state files on disk,
 * and opens and probes the connection. resolve_settings validates the options and the environment,
 * save_settings stores the result as JSON, and load_settings parses it back under the same URL and
 * node checks. The password field stays out of that JSON, so each load fetches it again from its
 * file or the environment. connect turns the settings into a Link, while eviction_policy and
 * check_access need a connection that is already open. The other functions keep their state in
 * files located through Files, not in memory.
 */
#include "relay/settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/ids.h"
#include "foundation/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "storage/veskery/layout.h"

namespace vesk::relay {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Longer than the relay's blocking read, which the server ends itself.
constexpr std::chrono::milliseconds kReplyTimeout{5000};

// The password file must exist and be the owner's alone: one that group or
// others may read or write gives the password away (as ssh refuses such a key).
Status check_password_file(const fs::path& p) {
  // With an error_code the status call does not throw; a missing path comes back as a status that
  // fs::exists rejects.
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st))
    return Error{fmt::format("--password-file: there is no file {} (write the Redis password there, mode 0600)",
                             escape_controls(path_text(p)))};
  using fs::perms;
  // Mode 0640 shares the group read bit with the set below and is refused; 0600 shares none and
  // passes.
  auto mode = st.permissions() & perms::mask;
  auto shared = perms::group_read | perms::group_write | perms::others_read | perms::others_write;
  if ((mode & shared) != perms::none)
    return Error{fmt::format("--password-file: {} is open to other users (mode {:04o}); make it private with "
                             "chmod 600 {}",
                             escape_controls(path_text(p)), static_cast<unsigned>(mode), escape_controls(path_text(p)))};
  return {};
}

}  // namespace

Files home_files() { return Files{home_path() / "relay"}; }

// An explicit argument wins over its fallback, even when it is empty: an empty URL is an error and
// does not lead back to the environment. The first failed check ends the call, so a returned
// Settings has passed them all.
Result<Settings> resolve_settings(std::optional<std::string> url, std::optional<std::string> node,
                                  std::optional<fs::path> password_file) {
  Settings s;
  if (!url) url = platform::env_var("VESK_REDIS_URL");
  if (!url || url->empty()) return Error{"give the Redis address with --redis URL or VESK_REDIS_URL"};
  auto address = redis::parse_url(*url);
  if (!address) return Error{fmt::format("--redis: {}", address.error().text)};  // controls escaped there
  s.url = *url;
  s.address = std::move(*address);
  if (!node) node = platform::host_name();
  if (!node) return Error{"the host name cannot be read; name this node with --node NAME"};
  // The UTF-8 test comes first, and the message repairs and escapes the name because a rejected
  // one may hold broken bytes or control characters.
  if (!valid_utf8(*node) || !is_plain_id(*node))
    return Error{fmt::format("--node: '{}' is not a plain name", escape_controls(repair_utf8(*node)))};
  s.node = *node;
  // A password file shuts out VESK_REDIS_PASSWORD altogether; the variable is read only when no
  // file is named.
  if (password_file) {
    if (auto st = check_password_file(*password_file); !st) return st.error();
    auto text = platform::read_file(*password_file);
    if (!text) return Error{fmt::format("--password-file: cannot read {}: {}", escape_controls(path_text(*password_file)),
                               text.error().text)};
    // Only line ends are trimmed, so a password may end in a blank: "abc \r\n" becomes "abc ". The
    // view points into text, hence the copy into s.password before this block ends.
    std::string_view pw = *text;
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.remove_suffix(1);
    // An empty file is a mistake, not "no password": without this the relay
    // would connect without AUTH and Redis would answer a bare NOAUTH.
    if (pw.empty())
      return Error{fmt::format("--password-file: {} is empty (write the Redis password there)",
                               escape_controls(path_text(*password_file)))};
    s.password = std::string(pw);
    std::error_code ec;
    // The path is saved and read again later, perhaps from another working directory, where a
    // relative one would name a different file.
    fs::path absolute = fs::absolute(*password_file, ec);
    s.password_file = ec ? *password_file : absolute;
  } else if (auto env = platform::env_var("VESK_REDIS_PASSWORD"); env && !env->empty()) {
    s.password = *env;
  }
  if (s.password && s.password->empty()) s.password.reset();
  // Only a loopback address may go without a password. This has to follow both password sources,
  // or a remote server with a valid password would be turned down.
  if (!s.password && !redis::is_loopback(s.address))
    return Error{fmt::format("Redis at {} is not on this machine and no password is given: set VESK_REDIS_PASSWORD "
                             "or --password-file (and reach it through an SSH tunnel or a TLS proxy)",
                             redis::address_text(s.address))};
  return s;
}

std::string settings_text(const Settings& s) {
  nlohmann::ordered_json doc{{"url", s.url}, {"node", s.node}};
  // Just the path is recorded, never s.password; a password from the environment leaves no trace
  // here and must be set again for the process that loads.
  if (s.password_file) doc["password_file"] = path_text(*s.password_file);
  return doc.dump(2) + "\n";
}

std::optional<Settings> parse_settings_text(std::string_view text) {
  // With exceptions switched off, malformed JSON yields a discarded value, which is not an object
  // and so ends in nullopt below.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("url") || !doc["url"].is_string() || !doc.contains("node") ||
      !doc["node"].is_string())
    return std::nullopt;
  Settings s;
  s.url = doc["url"].get<std::string>();
  s.node = doc["node"].get<std::string>();
  // The same checks as the relay's own settings: a file written by hand or
  // by another program holds no node the relay would refuse.
  if (!valid_utf8(s.node) || !is_plain_id(s.node)) return std::nullopt;
  auto address = redis::parse_url(s.url);
  if (!address) return std::nullopt;
  s.address = std::move(*address);
  if (doc.contains("password_file") && doc["password_file"].is_string())
    s.password_file = platform::path_from_utf8(doc["password_file"].get<std::string>());
  return s;
}

Status save_settings(const Files& f, const Settings& s) {
  // A failure here returns before anything is removed or written.
  if (auto st = platform::create_dirs(f.dir); !st) return st;
  platform::remove_file(f.old_password());
  return platform::write_file(f.config(), settings_text(s));
}

// Returns nullopt when the config is absent, unreadable or invalid. A password file that is
// unreadable or empty does not fail the load: the settings come back without a password, and the
// environment is not tried in its place.
std::optional<Settings> load_settings(const Files& f) {
  if (!platform::exists(f.config())) return std::nullopt;
  auto text = platform::read_file(f.config());
  if (!text) return std::nullopt;
  auto s = parse_settings_text(*text);
  if (!s) return std::nullopt;
  if (s->password_file) {
    if (auto pw = platform::read_file(*s->password_file)) {
      std::string_view line = *pw;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty()) s->password = std::string(line);
    }
  } else if (auto env = platform::env_var("VESK_REDIS_PASSWORD"); env && !env->empty()) {
    s->password = *env;
  }
  return s;
}

// The id stays the same between runs as long as its file holds a valid one. A missing, unreadable
// or malformed file gets a fresh id, which is returned only after it has been written; otherwise
// the next run would present a different one.
Result<std::string> load_node_id(const Files& f) {
  if (auto text = platform::read_file(f.node_id())) {
    std::string id(*text);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (is_message_id(id)) return id;
  }
  if (auto st = platform::create_dirs(f.dir); !st) return st.error();
  std::string id = new_message_id();
  if (auto st = platform::write_file(f.node_id(), id + "\n"); !st) return st.error();
  return id;
}

// The file holds the node name, one blank and a number. With "alpha 42\n", asking for alpha gives
// 42 and asking for beta gives nullopt, so a renamed node does not inherit the old value.
std::optional<int64_t> load_held_since(const Files& f, std::string_view node) {
  auto text = platform::read_file(f.node_name());
  if (!text) return std::nullopt;
  std::string_view t = *text;
  size_t blank = t.find(' ');
  if (blank == std::string_view::npos || t.substr(0, blank) != node) return std::nullopt;
  std::string_view num = t.substr(blank + 1);
  while (!num.empty() && (num.back() == '\n' || num.back() == '\r')) num.remove_suffix(1);
  int64_t since = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), since);
  // The whole rest must be a positive number: "42x" stops the parse before the x and is rejected,
  // as are 0 and values too large for int64_t.
  if (ec != std::errc() || end != num.data() + num.size() || since <= 0) return std::nullopt;
  return since;
}

void save_held_since(const Files& f, std::string_view node, int64_t since) {
  // A value that load_held_since would reject is not stored, and an unchanged one costs a read but
  // no write.
  if (since <= 0 || load_held_since(f, node) == since) return;
  (void)platform::write_file(f.node_name(), fmt::format("{} {}\n", node, since));
}

// The signal is the flag file's modification time, its content being empty. A flag raised 100 ms
// ago is left alone, one raised 300 ms ago is written again.
void raise_behind(const Files& f, std::string_view id) {
  fs::path flag = f.behind(id);
  // Touched again only once it is a quarter of a second old: the relay
  // waits a second past its time before it lowers it.
  auto raised = platform::modified_time(flag);
  if (raised && fs::file_time_type::clock::now() - *raised < std::chrono::milliseconds(250)) return;
  // The directory is created only after a failed write, which spares the usual call that step. A
  // second failure is dropped, as the caller gets no result.
  if (!platform::write_file(flag, "")) {
    (void)platform::create_dirs(flag.parent_path());
    (void)platform::write_file(flag, "");
  }
}

// The lock decides, not the file: a leftover file that nobody holds can be locked here and counts
// as not running. An attempt that fails outright also gives false.
bool relay_running(const Files& f) {
  if (!platform::exists(f.lock())) return false;
  auto lock = platform::try_lock_exclusive(f.lock());
  return lock && !lock->held();
}

// link.conn is filled only on full success; on failure link.problem holds the reason. A failed
// open, a broken exchange or a LOADING reply leaves link.reach at its initial value, while any
// other error reply sets it to refused.
Link connect(const Settings& s, bool ping) {
  platform::init_network();
  Link link;
  auto conn = redis::Connection::open(s.address, kConnectTimeout, kReplyTimeout);
  if (!conn) {
    link.problem = conn.error().text;
    return link;
  }
  auto ask = [&](const std::vector<std::string_view>& args) -> bool {
    auto r = conn->command(args);
    if (!r) {
      link.problem = r.error().text;
      return false;
    }
    if (r->is_error()) {
      // A server still reading its append-only file answers LOADING: not yet.
      if (!r->text.starts_with("LOADING")) link.reach = Reach::refused;
      link.problem = r->text;
      return false;
    }
    return true;
  };
  if (s.password) {
    // AUTH with the password alone logs in as the default Redis user; a user in the address needs
    // the three-part form. It goes before SELECT and PING, which a server that demands a password
    // would answer with NOAUTH.
    bool ok = s.address.user.empty() ? ask({"AUTH", *s.password}) : ask({"AUTH", s.address.user, *s.password});
    if (!ok) return link;
  }
  // A new connection starts on database 0, so that one needs no SELECT. The temporary string lives
  // until the whole condition is evaluated, which keeps the view passed to ask valid.
  if (s.address.db != 0 && !ask({"SELECT", std::to_string(s.address.db)})) return link;
  if (ping && !ask({"PING"})) return link;
  link.reach = Reach::ok;
  link.conn = std::move(*conn);
  return link;
}

// INFO is tried first, and CONFIG GET follows when INFO is answered with an error or lacks the
// field. A failed exchange, unlike an error reply, ends the call at once.
Result<std::string> eviction_policy(redis::Connection& c) {
  auto info = c.command({"INFO", "memory"});
  if (!info) return info.error();
  if (!info->is_error()) {
    constexpr std::string_view kField = "maxmemory_policy:";
    size_t at = info->text.find(kField);
    if (at != std::string::npos) {
      // For "maxmemory_policy:noeviction\r\n" the value starts 17 characters after the match and
      // stops at the \r, giving "noeviction".
      size_t from = at + kField.size();
      size_t end = info->text.find_first_of("\r\n", from);
      return info->text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
  }
  auto config = c.command({"CONFIG", "GET", "maxmemory-policy"});
  if (!config) return config.error();
  if (config->is_error()) return Error{config->text};
  // CONFIG GET answers with a flat list of name and value, so one match makes two items and the
  // second is the policy.
  if (config->items.size() == 2) return config->items[1].text;
  return Error{"Redis names no maxmemory-policy"};
}

// Finds out whether the logged-in user may run these commands. Redis checks permissions before it
// executes a command, so a probe on the absent key still shows a missing right.
Status check_access(redis::Connection& c) {
  // No relay writes this key; every probe leaves it absent.
  constexpr std::string_view k = "vesk:probe";
  constexpr std::string_view g = "vesk-relay";
  const std::vector<std::vector<std::string_view>> probes{
      {"XADD", k, "NOMKSTREAM", "*", "id", "x"},
      {"XGROUP", "CREATE", k, g, "$"},
      {"XREADGROUP", "GROUP", g, "probe", "COUNT", "1", "STREAMS", k, ">"},
      {"XPENDING", k, g},
      {"XCLAIM", k, g, "probe", "0", "0-1"},
      {"XACK", k, g, "0-1"},
      {"XDEL", k, "0-1"},
      {"XLEN", k},
      {"EVAL", "return 1", "0"},
      {"HGETALL", k},
      {"HKEYS", k},
      {"HDEL", k, "x"},
      {"SET", k, "x", "XX"},
      {"EXISTS", k},
      {"MGET", k},
      {"DEL", k},
  };
  // Replies such as NOGROUP or a missing-key error are expected on an absent stream and pass; only
  // NOPERM fails the check, and the first one found is reported.
  auto replies = c.pipeline(probes);
  if (!replies) return replies.error();
  for (const auto& v : *replies)
    if (v.is_error() && v.text.starts_with("NOPERM")) return Error{v.text};
  return {};
}

}  // namespace vesk::relay
