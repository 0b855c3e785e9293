/*
 * Prints the alarms, agents and waiting messages, each as an aligned table or as one JSON
 * document. A show function reads its store, returns 1 with a line on stderr when that read fails,
 * and 0 otherwise, an empty store included. Table cells pass through fit_columns and table_time
 * into print_table; JSON values pass through add_time into print_json. Agents come in a fixed
 * order: registered listeners, presence rows, then the relay's remote agents, whose failure is
 * only a warning. Whether a local process is live is tested at the moment of printing.
 */
#include "ops/views.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "alarms/pulse.h"
#include "base/clock.h"
#include "console/console.h"
#include "ops/text_width.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "relay/relay.h"
#include "storage/registry/presence.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

// Ids, nodes and senders are cut to this width too; the JSON documents carry the same values
// uncut.
constexpr size_t kTextColumns = 60;  // widest message or body cell

// Measures every cell first, then pads each column to its widest one. A row may have fewer cells
// than the header but not more, since width has one entry per header cell.
void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) width[c] = display_width(header[c]);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], display_width(r[c]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // Two blanks separate columns: under a widest cell of 5 columns, "ID" is followed by 5 - 2 +
      // 2 = 5 blanks. The subtraction cannot wrap, as width[c] is the maximum over these same
      // cells. The last cell gets no padding, so lines carry no trailing fill.
      if (c + 1 < cells.size()) out += std::string(width[c] - display_width(cells[c]) + 2, ' ');
    }
    write_stdout(fmt::format("{}\n", out));
  };
  line(header);
  for (const auto& r : rows) line(r);
}

void print_json(const ojson& doc) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD; with the default one, dump
  // would throw on a message holding such a byte.
  write_stdout(fmt::format("{}\n", doc.dump(2, ' ', false, ojson::error_handler_t::replace)));
}

// Every time in the JSON documents is a pair: <name>_epoch (seconds since
// the Unix epoch, or null when unknown) and <name>_time (ISO 8601 local time
// with its offset, or null).
void add_time(ojson& obj, const std::string& name, std::optional<int64_t> epoch) {
  // Both keys are written even when the time is unknown, so a reader can count on finding them.
  obj[name + "_epoch"] = epoch ? ojson(*epoch) : ojson(nullptr);
  obj[name + "_time"] = epoch ? ojson(iso_local_time(*epoch)) : ojson(nullptr);
}

std::string table_time(int64_t epoch) {
  auto lt = platform::local_time(epoch);
  // An epoch the system cannot convert is still shown, as "@" and the number.
  if (!lt) return fmt::format("@{}", epoch);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt->tm);
  return std::string(buf, n);
}

// When the listener of a row started: its started_epoch, or, in a row
// written before that column, its local text "YYYY-MM-DD HH:MM:SS <label>"
// read back: "PST" and "PDT" name their offsets (UTC-8, UTC-7); "PT" (any
// other offset) names none, and the text is read as this machine's local
// time.
std::optional<int64_t> started_epoch(const AgentRow& r) {
  if (r.started_epoch) return r.started_epoch;
  const std::string& text = r.started;
  // 23 is the 19 characters of date and time plus a blank and a three-letter label. "2024-03-05
  // 14:07:09 PST" becomes "2024-03-05T14:07:09-08:00", which gives the same instant whatever this
  // machine's zone is.
  if (text.size() == 23 && text[10] == ' ' && (text.ends_with(" PST") || text.ends_with(" PDT"))) {
    std::string iso = text.substr(0, 19);
    iso[10] = 'T';
    return parse_iso_datetime(iso + (text.ends_with(" PST") ? "-08:00" : "-07:00"));
  }
  std::tm tm{};
  // Only the six numbers are read; a label after them is ignored.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2. The -1 in
  // tm_isdst lets mktime decide whether daylight saving time applied on that date.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, so that value is treated as an unknown start.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The start as this machine's local time; a row whose start cannot be read
// shows its text.
std::string started_text(const AgentRow& r) {
  auto epoch = started_epoch(r);
  return epoch ? table_time(*epoch) : r.started;
}

// The pid is tested before the cast, since a negative one would turn into a huge unsigned number.
bool row_live(const AgentRow& r) { return r.pid > 0 && platform::process_alive(static_cast<uint64_t>(r.pid)); }
bool presence_live(const PresenceRow& r) {
  return r.pid > 0 && platform::process_alive(static_cast<uint64_t>(r.pid));
}

// The ids served without a listener (`vesk mcp`), after the listeners: no
// address (a message for them waits in their spool), their kind, since when
// and the project they serve. An unreadable table lists none.
std::vector<PresenceRow> presence_rows() {
  auto rows = list_presence(veskery_path());
  // A failed read becomes an empty list here, so callers cannot tell it from a table without rows.
  return rows ? *rows : std::vector<PresenceRow>{};
}

}  // namespace

int show_alarms(const std::string& id, bool json) {
  fs::path pulse = pulse_path_in(home_path(), id);
  auto array = parse_pulse_file(pulse);
  if (!array) {
    write_stderr(fmt::format("vesk alarms: the alarms of {} cannot be read: {}\n", id, array.error().text));
    return 1;
  }
  auto entries = alarm_entries(*array);
  // Handled before the empty check, so a script gets [] rather than a sentence when no alarm is
  // pending.
  if (json) {
    print_json(alarms_json(entries));
    return 0;
  }
  if (entries.empty()) {
    write_stdout(fmt::format("No alarms pending for {}.\n", id));
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries)
    rows.push_back({std::to_string(e.epoch), table_time(e.epoch), fit_columns(e.message, kTextColumns)});
  print_table({"EPOCH", "LOCAL TIME", "MESSAGE"}, rows);
  return 0;
}

ojson alarms_json(const std::vector<AlarmEntry>& entries) {
  // Starts as an explicit array because a default JSON value would print as null when there are no
  // entries.
  ojson arr = ojson::array();
  for (const auto& e : entries) {
    ojson obj = ojson::object();
    add_time(obj, "target", e.epoch);
    obj["message"] = e.message;
    arr.push_back(std::move(obj));
  }
  return arr;
}

// Builds one array from the three sources, looking up presence rows itself. Keys keep their
// insertion order, and which ones appear depends on the source: "node" needs a relay, "project"
// belongs to presence rows and "last_seen" to remote agents, so a reader must treat them as
// optional.
ojson agent_rows_json(const std::vector<AgentRow>& rows, const std::optional<relay::RemoteAgents>& remote) {
  ojson arr = ojson::array();
  for (const auto& r : rows) {
    ojson obj{{"id", r.id}};
    if (remote) obj["node"] = remote->node;
    obj["kind"] = "listener";
    obj["address"] = r.address;
    obj["pid"] = r.pid;
    add_time(obj, "started", started_epoch(r));
    obj["live"] = row_live(r);
    arr.push_back(std::move(obj));
  }
  for (const auto& p : presence_rows()) {
    ojson obj{{"id", p.id}};
    if (remote) obj["node"] = remote->node;
    obj["kind"] = p.kind;
    obj["address"] = nullptr;
    obj["pid"] = p.pid;
    add_time(obj, "started", p.started);
    obj["live"] = presence_live(p);
    obj["project"] = p.project;
    arr.push_back(std::move(obj));
  }
  if (remote)
    for (const auto& a : remote->agents) {
      ojson obj{{"id", a.id}, {"node", a.node}, {"address", nullptr}, {"pid", nullptr}};
      add_time(obj, "started", std::nullopt);
      obj["live"] = a.live;
      // An away agent's node keeps its messages until it is back.
      add_time(obj, "last_seen", a.seen ? std::optional<int64_t>(a.seen) : std::nullopt);
      // A seen value of 0 means no known time and is written as null for both last_seen keys.
      arr.push_back(std::move(obj));
    }
  return arr;
}

Result<AgentsJson> agents_json() {
  auto rows = list_agents(veskery_path());
  if (!rows)
    return Error{fmt::format("cannot read the registry {}: {}", path_text(registry_path(veskery_path())),
                             rows.error().text)};
  auto remote = relay::remote_agents();
  AgentsJson out{agent_rows_json(*rows, remote), std::nullopt};
  // A relay problem does not fail the call: the local rows are returned with the problem beside
  // them, for the caller to report.
  if (remote && remote->problem)
    out.remote_problem = fmt::format("the agents of other machines cannot be listed: {}", *remote->problem);
  return out;
}

int show_agents(bool json) {
  if (json) {
    auto doc = agents_json();
    if (!doc) {
      write_stderr(fmt::format("vesk agents: {}\n", doc.error().text));
      return 1;
    }
    // Sent to stderr, so stdout still holds nothing but the JSON document.
    if (doc->remote_problem) write_stderr(fmt::format("vesk agents: {}\n", *doc->remote_problem));
    print_json(doc->rows);
    return 0;
  }
  auto rows = list_agents(veskery_path());
  if (!rows) {
    write_stderr(fmt::format("vesk agents: cannot read the registry {}: {}\n", path_text(registry_path(veskery_path())),
                             rows.error().text));
    return 1;
  }
  // With a relay configured in this home, the agents of the other nodes too,
  // and a node column.
  auto remote = relay::remote_agents();
  if (remote && remote->problem)
    write_stderr(fmt::format("vesk agents: the agents of other machines cannot be listed: {}\n", *remote->problem));
  const std::vector<PresenceRow> present = presence_rows();
  // All three sources must be empty for this message; a presence row or a remote agent alone is
  // enough for a table.
  if (rows->empty() && present.empty() && (!remote || remote->agents.empty())) {
    write_stdout("No agents are registered.\n");
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const auto& r : *rows) {
    std::vector<std::string> row{fit_columns(r.id, kTextColumns), r.address, std::to_string(r.pid), started_text(r),
                                 row_live(r) ? "live" : "stale"};
    // Index 1 puts the node right after the id, matching the header of the six-column table below.
    if (remote) row.insert(row.begin() + 1, remote->node);
    table.push_back(std::move(row));
  }
  for (const auto& p : present) {
    // The kind stands in the ADDRESS column, as these agents have no address.
    std::vector<std::string> row{fit_columns(p.id, kTextColumns), p.kind, std::to_string(p.pid),
                                 table_time(p.started), presence_live(p) ? "live" : "stale"};
    if (remote) row.insert(row.begin() + 1, remote->node);
    table.push_back(std::move(row));
  }
  if (!remote) {
    print_table({"ID", "ADDRESS", "PID", "STARTED", "STATUS"}, table);
    return 0;
  }
  // Reached only with a relay, so these rows are built with all six cells at once. An agent that
  // is not live shows "away since" and its time, or plain "away" when seen is 0.
  for (const auto& a : remote->agents)
    table.push_back({fit_columns(a.id, kTextColumns), fit_columns(a.node, kTextColumns), "-", "-", "-",
                     a.live ? "remote"
                            : (a.seen ? fmt::format("away since {}", table_time(a.seen)) : std::string("away"))});
  print_table({"ID", "NODE", "ADDRESS", "PID", "STARTED", "STATUS"}, table);
  return 0;
}

int show_spool(const std::string& id, bool json, bool count) {
  fs::path veskery = veskery_path();
  auto fail = [&](const std::string& why) {
    write_stderr(
        fmt::format("vesk spool: cannot read the spool {}: {}\n", path_text(perch_in(veskery, id) / kSpoolFile), why));
    return 1;
  };
  // The count wins over json: with both set, the output is the bare number on one line.
  if (count) {
    auto n = count_pending(id, veskery);
    if (!n) return fail(n.error().text);
    write_stdout(fmt::format("{}\n", *n));
    return 0;
  }
  auto rows = peek_undelivered(id, veskery);
  if (!rows) return fail(rows.error().text);
  if (json) {
    ojson arr = ojson::array();
    for (const auto& r : *rows) {
      ojson obj{{"id", r.row_id}, {"from", r.message.sender}};
      add_time(obj, "created", r.created_at);
      obj["body"] = r.message.body;
      arr.push_back(std::move(obj));
    }
    print_json(arr);
    return 0;
  }
  if (rows->empty()) {
    write_stdout(fmt::format("No messages are waiting for {}.\n", id));
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const auto& r : *rows)
    table.push_back({std::to_string(r.row_id),
                     r.message.sender.empty() ? "-" : fit_columns(r.message.sender, kTextColumns),
                     table_time(r.created_at), fit_columns(r.message.body, kTextColumns)});
  print_table({"ID", "FROM", "TIME", "BODY"}, table);
  return 0;
}

}  // namespace vesk
