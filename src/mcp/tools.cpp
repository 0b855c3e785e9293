#include "mcp/tools.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "alarms/alarms.h"
#include "alarms/pulse.h"
#include "base/clock.h"
#include "base/ids.h"
#include "console/console.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "message/delivery.h"
#include "message/event_json.h"
#include "message/wire.h"
#include "ops/args.h"
#include "ops/host_session.h"
#include "ops/views.h"
#include "platform/fs.h"
#include "relay/relay.h"
#include "send/send.h"
#include "storage/registry/listener_alive.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch_lock.h"

namespace vesk::mcp {

// read_messages' state. A message handed out stays undelivered in the spool
// until the host acknowledges the answer that carried it (its cursor passed
// back as `ack`); until then every read returns it again, flagged as a
// repeat. What was handed out is kept in the spool (its rows' `handed`) and
// a cursor names its rows itself, so any server process of the id sees the
// repeats and takes a cursor. The lock is held for one look at the spool,
// one record of what was written, or one acknowledgement, never while a
// read waits.
struct ToolState::Reader {
  std::mutex m;
  std::optional<KeptSpool> spool;
  // The id's alarms: with no listener running, read_messages fires the due
  // ones into the spool, as a listener would, so they come back as messages.
  std::optional<PulseWatch> pulse;
  // The last look found nothing and read the whole spool: until another
  // connection commits, there is nothing new (KeptSpool::changed).
  bool drained_empty = false;
};

// Reader is defined in this file alone, so the constructor and the destructor are defined here
// too: the unique_ptr needs the complete type to delete it.
ToolState::ToolState(std::string id_) : id(std::move(id_)), reader(std::make_unique<Reader>()) {}
ToolState::~ToolState() = default;

namespace {

// How many messages one read_messages call returns at most, and how long it may wait.
constexpr int64_t kDefaultReadMax = 50;
constexpr int64_t kMaxReadMax = 1000;
constexpr int64_t kMaxWaitSeconds = 300;
// How often a waiting read_messages looks at the spool again.
constexpr std::chrono::milliseconds kReadPoll{50};
// How often a waiting read whose request has a progressToken says it still waits.
constexpr std::chrono::seconds kProgressEvery{3};
// How long a read tries when another reader's instant holds the spool.
constexpr std::chrono::seconds kBusyPatience{2};

// A tool failure: the text the model reads, with isError.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ToolAnswer success(std::string text, ojson structured) {
  ojson result{{"content", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})},
               {"structuredContent", std::move(structured)}};
  return {std::move(result), {}, {}};
}

ToolAnswer failure(std::string_view text) {
  return {ojson{{"content", ojson::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}}, {}, {}};
}

// ---- arguments: checked against the tool's input schema by hand ------------

void only_known(const ojson& args, std::initializer_list<std::string_view> known) {
  // The first unknown name ends the check. A name that is not in the list is refused even when its
  // value is null, although null counts as absent for a known argument.
  for (const auto& [key, value] : args.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || key == k;
    if (!ok) throw ToolFailure(fmt::format("unknown argument '{}'", key));
  }
}

// An absent argument and a null one are treated alike. With required set the result always holds a
// value, because the other path throws, and callers rely on that when they dereference it
// unchecked. An empty string is accepted here.
std::optional<std::string> string_arg(const ojson& args, const char* name, bool required) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    if (required) throw ToolFailure(fmt::format("the argument '{}' is required", name));
    return std::nullopt;
  }
  if (!it->is_string()) throw ToolFailure(fmt::format("the argument '{}' must be a string", name));
  return it->get<std::string>();
}

// Gives nothing for an absent or null argument and leaves the default to the caller. The unsigned
// case assumes that max is not negative, since max is converted to unsigned for the comparison.
std::optional<int64_t> integer_arg(const ojson& args, const char* name, int64_t min, int64_t max) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  auto out_of_range = [&] { return ToolFailure(fmt::format("the argument '{}' must be from {} to {}", name, min, max)); };
  if (it->is_number_unsigned()) {
    // Must come before the signed conversion below: a value above the int64 range would turn
    // negative there. For instance, 9223372036854775808 is refused here as too large.
    if (it->get<uint64_t>() > static_cast<uint64_t>(max)) throw out_of_range();
  } else if (it->is_number_float()) {
    // JSON has one number type: 5.0 is 5. Compared as doubles before any
    // conversion, so no value is converted out of range.
    double d = it->get<double>();
    // 1.5 fails here as not whole, while 5.0 passes and is returned as 5. A whole value such as
    // 1e300 passes this line and is stopped by the range check on the next.
    if (d != std::floor(d)) throw ToolFailure(fmt::format("the argument '{}' must be a whole number", name));
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max))) throw out_of_range();
    return static_cast<int64_t>(d);
  } else if (!it->is_number_integer()) {
    throw ToolFailure(fmt::format("the argument '{}' must be a whole number", name));
  }
  // Reached by negative integers and by unsigned ones already known to be no larger than max, so
  // the conversion cannot overflow. With a min of 0, -1 is refused below.
  int64_t v = it->get<int64_t>();
  if (v < min || v > max) throw out_of_range();
  return v;
}

struct SendArgs {
  std::string to, body;
};
SendArgs send_args(const ojson& args) {
  only_known(args, {"to", "body"});
  // Both are required, so dereferencing is sound. The braces evaluate from left to right, so when
  // both are missing the error names 'to'.
  SendArgs a{*string_arg(args, "to", true), *string_arg(args, "body", true)};
  // Refuses an id that is no plain name, such as "a/b", before it can become part of a path.
  require_id("to", a.to);
  return a;
}

struct AlarmArgs {
  int64_t epoch;
  std::string message;
};
// Turns either form of time into one absolute epoch, so that nothing after this function needs to
// know which form was given.
AlarmArgs alarm_args(const ojson& args) {
  only_known(args, {"in", "at_epoch", "message"});
  std::string message = *string_arg(args, "message", true);
  auto in = args.find("in");
  bool has_in = in != args.end() && !in->is_null();
  auto at = integer_arg(args, "at_epoch", 0, kMaxEpoch);
  // The two flags are equal exactly when both times were given or neither was, so one comparison
  // covers both mistakes.
  if (has_in == at.has_value()) throw ToolFailure("give the time with exactly one of 'in' and 'at_epoch'");
  if (at) return {*at, std::move(message)};
  int64_t now = now_secs();
  // An integer is turned into its digits and goes through the same duration parser as a string:
  // 7200 becomes "7200". A value of another type, 1.5 for example, gives an empty text and gets
  // the same error as an empty string.
  std::string text = in->is_string() ? in->get<std::string>() : in->is_number_integer() ? in->dump() : "";
  if (text.empty()) throw ToolFailure("the argument 'in' must be a duration such as \"90s\", \"5m\" or \"1h30m\"");
  // The upper bound is what is left between now and kMaxEpoch, so the sum cannot pass that limit.
  // The same reading of the clock serves the bound and the sum.
  return {now + parse_duration("in", text, 0, kMaxEpoch - now), std::move(message)};
}

struct CancelArgs {
  int64_t epoch;
  std::optional<std::string> message;
};
// integer_arg has no required flag, so the missing epoch is refused here. A message left out stays
// empty, which cancels by the epoch alone.
CancelArgs cancel_args(const ojson& args) {
  only_known(args, {"epoch", "message"});
  auto epoch = integer_arg(args, "epoch", 0, kMaxEpoch);
  if (!epoch) throw ToolFailure("the argument 'epoch' is required");
  return {*epoch, string_arg(args, "message", false)};
}

struct ReadArgs {
  int64_t max;
  int64_t wait;
  std::optional<std::string> ack;
};
ReadArgs read_args(const ojson& args) {
  only_known(args, {"max", "wait_seconds", "ack"});
  // A null ack is a cursor the host meant to pass and lost: read as no ack,
  // its messages would come again with nothing said.
  if (auto ack = args.find("ack"); ack != args.end() && ack->is_null())
    throw ToolFailure("the argument 'ack' must be a string (a cursor); leave it out to acknowledge nothing");
  return {integer_arg(args, "max", 1, kMaxReadMax).value_or(kDefaultReadMax),
          integer_arg(args, "wait_seconds", 0, kMaxWaitSeconds).value_or(0), string_arg(args, "ack", false)};
}

// Has the signature of a table check, so the tools without arguments use it directly as theirs.
void no_args(const ojson& args) { only_known(args, {}); }

// The server's id: --id or VESK_ID, else the id vesk's hooks gave the host
// session this server belongs to (found once it is there); empty when none.
std::string id_or_empty(const ToolState& s) {
  if (!s.id.empty()) return s.id;
  return session_agent_id().value_or("");
}

std::string own_id(const ToolState& s) {
  std::string id = id_or_empty(s);
  if (id.empty())
    throw ToolFailure(
        "this server acts for no agent id: start it as `vesk mcp --id <ID>` or with VESK_ID set, or from a host "
        "session that the vesk plugin's hooks gave an id, to use this tool");
  return id;
}

// With the name "target" this adds target_epoch and target_time. time_schema below declares the
// same two names, so the suffixes must change in both.
ojson time_pair(ojson obj, const std::string& name, int64_t epoch) {
  obj[name + "_epoch"] = epoch;
  obj[name + "_time"] = iso_local_time(epoch);
  return obj;
}

// ---- the tools -------------------------------------------------------------

// The one place the server sends: the sender is the server's id, and an
// agent on another machine is reached through the relay as `vesk send` does.
// `road` gets what the road to other machines had to say, if anything.
// The registry connection is kept: the server pays no registry open per
// message, and each lookup still reads the rows as they are now. Sends that
// run at once each have a connection: the kept one is one send's at a time.
SendOutcome send_with_id(ToolState& s, const std::string& to, const std::string& body,
                         const std::string& message_id, std::string& road) {
  fs::path veskery = veskery_dir();
  std::unique_lock<std::mutex> kept(s.registry_lock, std::try_to_lock);
  std::shared_ptr<RegistryReader> registry;
  if (kept.owns_lock()) {
    if (!s.registry || s.registry->veskery() != veskery) s.registry = std::make_shared<RegistryReader>(veskery);
    registry = s.registry;
  } else {
    registry = std::make_shared<RegistryReader>(veskery);
  }
  return send_to_agent(to, id_or_empty(s), body, message_id, relay::remote_route(&road), registry.get());
}

std::optional<ToolAnswer> send_message(ToolState& s, const ojson& args, Request&) {
  auto [to, body] = send_args(args);
  std::string message_id = new_message_id();
  std::string road;
  SendOutcome outcome = send_with_id(s, to, body, message_id, road);
  std::string note;
  switch (outcome) {
    case SendOutcome::delivered:
      note = fmt::format("delivered to {}: its listener took the message", to);
      break;
    case SendOutcome::spooled:
      note = registered_and_alive(to, veskery_path())
                 ? fmt::format("spooled: the listener of {} did not answer; the message waits in its spool", to)
                 : fmt::format("spooled: no listener is registered as {}; the message waits in its spool until "
                               "one starts or it reads its messages",
                               to);
      break;
    case SendOutcome::relayed:
      note = fmt::format("relayed: {} is on another machine; Redis took the message for it", to);
      break;
    case SendOutcome::held:
      note = fmt::format("held: {} is on another machine and Redis cannot be reached; the message waits in this "
                         "machine's relay outbox until the relay forwards it",
                         to);
      break;
    case SendOutcome::too_large:
      throw ToolFailure(fmt::format("the message is {} bytes; a message holds at most {} bytes with its sender, so "
                                    "it was neither sent nor stored",
                                    body.size(), kMaxFrameBytes));
    case SendOutcome::lost:
      throw ToolFailure(fmt::format("the message to {} could not be delivered or stored in {}", to,
                                    path_text(perch_in(veskery_path(), to) / kSpoolFile)));
  }
  const char* word = outcome == SendOutcome::delivered ? "delivered"
                     : outcome == SendOutcome::spooled ? "spooled"
                     : outcome == SendOutcome::relayed ? "relayed"
                                                       : "held";
  if (!road.empty()) note += fmt::format(" ({})", road);
  return success(fmt::format("{} (message id {})", note, message_id),
                 ojson{{"outcome", word}, {"message_id", message_id}, {"to", to}, {"from", id_or_empty(s)}});
}

std::optional<ToolAnswer> list_agents(ToolState&, const ojson& args, Request&) {
  no_args(args);
  auto doc = agents_json();
  // Only a failure to read the list itself ends in an error. Trouble with other machines still
  // returns the rows that are known, with the problem beside them in both forms of the answer.
  if (!doc) throw ToolFailure(doc.error().text);
  ojson structured{{"agents", doc->rows}};
  if (doc->remote_problem) structured["problem"] = *doc->remote_problem;
  // The replace handler puts a replacement character where a string is not valid UTF-8. The
  // default handler would throw, and one bad string would cost the whole list.
  std::string text = doc->rows.empty() ? "No agents are registered." : doc->rows.dump(2, ' ', false, ojson::error_handler_t::replace);
  if (doc->remote_problem) text += "\nnote: " + *doc->remote_problem;
  return success(text, structured);
}

std::optional<ToolAnswer> set_alarm(ToolState& s, const ojson& args, Request&) {
  const std::string id = own_id(s);
  auto [epoch, message] = alarm_args(args);
  if (auto st = schedule_alarm(id, epoch, message); !st)
    throw ToolFailure(fmt::format("the alarm was not stored: {}", st.error().text));
  ojson structured = time_pair(ojson{{"id", id}}, "target", epoch);
  structured["message"] = message;
  return success(fmt::format("alarm set for {} at {} ({})", id, epoch, iso_local_time(epoch)), structured);
}

std::optional<ToolAnswer> list_alarms(ToolState& s, const ojson& args, Request&) {
  const std::string id = own_id(s);
  no_args(args);
  auto array = parse_pulse_file(pulse_path_in(home_path(), id));
  if (!array) throw ToolFailure(fmt::format("the alarms of {} cannot be read: {}", id, array.error().text));
  ojson alarms = alarms_json(alarm_entries(*array));
  std::string text = alarms.empty() ? fmt::format("No alarms pending for {}.", id) : alarms.dump(2, ' ', false, ojson::error_handler_t::replace);
  return success(text, ojson{{"alarms", alarms}});
}

std::optional<ToolAnswer> cancel_alarm(ToolState& s, const ojson& args, Request&) {
  const std::string id = own_id(s);
  auto [epoch, message] = cancel_args(args);
  auto removed = cancel_alarms(id, epoch, message ? std::optional<std::string_view>(*message) : std::nullopt);
  if (!removed) throw ToolFailure(fmt::format("nothing was cancelled: {}", removed.error().text));
  if (*removed == 0)
    throw ToolFailure(fmt::format("{} has no pending alarm at {}{}; nothing was cancelled", id, epoch,
                                  message ? " with that message" : ""));
  return success(fmt::format("cancelled {} alarm{} of {} at {}", *removed, *removed == 1 ? "" : "s", id, epoch),
                 ojson{{"cancelled", *removed}, {"epoch", epoch}});
}

// ---- read_messages ----------------------------------------------------------

ToolFailure not_a_cursor(std::string_view cursor) {
  return ToolFailure(fmt::format("'{}' is not a cursor of read_messages: nothing was read or taken; call again "
                                 "without 'ack'",
                                 cursor));
}

// A cursor names the rows one answer handed out and checks them:
// "<ranges>~<check>", the rows' ids as ascending ranges ("12-40,45"; empty
// for an answer that handed out nothing) and 16 hex digits of a 64-bit
// FNV-1a hash over the agent id and each row's id and message id. Row ids
// name rows of one spool.db only: the check makes a cursor take nothing
// from a spool that is not the one it came from.
//
// A part of a body too long for one answer has a cursor of its own:
// "<row>@<end>~<check>", the row and the byte of its body where the part
// ends (the check covers it too); the last part's cursor is the row's.
uint64_t rows_check(const std::string& id, const std::vector<int64_t>& rows,
                    const std::vector<std::optional<std::string>>& message_ids,
                    std::optional<int64_t> part_end = std::nullopt) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(id);
  for (size_t i = 0; i < rows.size(); ++i) {
    mix(fmt::format("\n{}:", rows[i]));
    mix(message_ids[i] ? *message_ids[i] : std::string_view("\x01"));
  }
  if (part_end) mix(fmt::format("@{}", *part_end));
  return h;
}

std::string part_cursor(const std::string& id, const SpoolRow& row, int64_t end) {
  return fmt::format("{}@{}~{:016x}", row.row_id, end, rows_check(id, {row.row_id}, {row.message.id}, end));
}

std::string cursor_of(const std::string& id, const std::vector<SpoolRow>& rows) {
  std::string ranges;
  std::vector<int64_t> ids;
  std::vector<std::optional<std::string>> message_ids;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].row_id == rows[j].row_id + 1) ++j;
    if (!ranges.empty()) ranges += ',';
    ranges += j == i ? fmt::format("{}", rows[i].row_id) : fmt::format("{}-{}", rows[i].row_id, rows[j].row_id);
    i = j + 1;
  }
  for (const SpoolRow& row : rows) {
    ids.push_back(row.row_id);
    message_ids.push_back(row.message.id);
  }
  return fmt::format("{}~{:016x}", ranges, rows_check(id, ids, message_ids));
}

struct Cursor {
  std::vector<int64_t> rows;
  uint64_t check = 0;
  std::optional<int64_t> part_end;  // a part's cursor: one row
};

// None when the text is no cursor, or names more rows than an answer holds.
std::optional<Cursor> parse_cursor(std::string_view text) {
  auto tilde = text.find('~');
  if (tilde == std::string_view::npos || text.size() - tilde - 1 != 16) return std::nullopt;
  Cursor c;
  std::string_view hex = text.substr(tilde + 1);
  auto [hex_end, hex_ec] = std::from_chars(hex.data(), hex.data() + hex.size(), c.check, 16);
  if (hex_ec != std::errc() || hex_end != hex.data() + hex.size()) return std::nullopt;
  auto number = [](std::string_view digits, int64_t& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && out > 0;
  };
  std::string_view ranges = text.substr(0, tilde);
  if (auto at = ranges.find('@'); at != std::string_view::npos) {
    int64_t row = 0, end = 0;
    if (!number(ranges.substr(0, at), row) || !number(ranges.substr(at + 1), end)) return std::nullopt;
    c.rows.push_back(row);
    c.part_end = end;
    return c;
  }
  while (!ranges.empty()) {
    auto comma = ranges.find(',');
    std::string_view range = ranges.substr(0, comma);
    ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
    if (comma != std::string_view::npos && ranges.empty()) return std::nullopt;
    auto dash = range.find('-');
    int64_t first = 0, last = 0;
    if (!number(range.substr(0, dash), first)) return std::nullopt;
    last = first;
    if (dash != std::string_view::npos && !number(range.substr(dash + 1), last)) return std::nullopt;
    if (last < first || (!c.rows.empty() && first <= c.rows.back())) return std::nullopt;
    if (last - first >= kMaxReadMax || c.rows.size() + static_cast<size_t>(last - first) >= kMaxReadMax)
      return std::nullopt;
    for (int64_t row = first; row <= last; ++row) c.rows.push_back(row);
  }
  return c;
}

// What an acknowledgement did: how many messages it took now, and whether
// its cursor named rows of this spool at all.
struct Acknowledged {
  int64_t taken = 0;
  bool matched = true;
};

// Takes the messages of the answer whose cursor the host passed back: marks
// those still waiting delivered in the spool, whichever server process
// handed them out. A cursor taken before, or one whose messages a later
// acknowledgement took, takes nothing; so does one whose rows are not the
// ones it checks (spool.db replaced since).
Acknowledged acknowledge(ToolState::Reader& r, const std::string& id, std::string_view text) {
  auto cursor = parse_cursor(text);
  if (!cursor) throw not_a_cursor(text);
  if (cursor->rows.empty()) return {};
  std::lock_guard<std::mutex> lock(r.m);
  if (!r.spool) r.spool.emplace(veskery_path(), id);
  if (cursor->part_end) {
    // A part takes no message: the next answer goes on with the next part.
    auto moved = r.spool->take_part_if(cursor->rows[0], *cursor->part_end, [&](const auto& ids) {
      return rows_check(id, cursor->rows, ids, cursor->part_end) == cursor->check;
    });
    if (!moved)
      throw ToolFailure(fmt::format("the acknowledgement was not recorded ({}); call again with the same 'ack'",
                                    moved.error().text));
    return {0, moved->has_value()};
  }
  auto taken = r.spool->take_rows_if(cursor->rows, [&](const std::vector<std::optional<std::string>>& ids) {
    return rows_check(id, cursor->rows, ids) == cursor->check;
  });
  if (!taken)
    throw ToolFailure(
        fmt::format("the acknowledgement was not recorded ({}); call again with the same 'ack'", taken.error().text));
  if (!*taken) return {0, false};
  return {**taken, true};
}

// One look at the spool.
struct Look {
  // A default Look means that nothing was found, which is what the plain "return {}" lines in
  // look() rely on. The answer is filled in only together with Is::answer.
  enum class Is { answer, nothing, listener, busy } is = Is::nothing;
  std::optional<ToolAnswer> answer;
};

constexpr const char* kInstruction =
    "pass this cursor as 'ack' on your next read_messages call: that takes these messages; until then they come "
    "again, flagged \"repeat\"";

// The fields every read_messages answer has, the cursor and the instruction
// first: a host that shows only the start of an answer still shows them.
ojson read_answer(std::string_view cursor, const Acknowledged& ack, bool more, bool listener_running) {
  ojson s{{"cursor", cursor}, {"instruction", kInstruction}, {"acknowledged", ack.taken}};
  if (!ack.matched) s["acknowledged_note"] = "the ack names messages this spool does not hold: nothing was taken";
  s["more"] = more;
  s["listener_running"] = listener_running;
  s["messages"] = ojson::array();
  return s;
}

std::string read_text_head(std::string_view cursor, const Acknowledged& ack) {
  std::string text = fmt::format("cursor {}\n{}.\n", cursor, kInstruction);
  text += ack.matched ? fmt::format("acknowledged by this call's ack: {}\n", ack.taken)
                      : "acknowledged by this call's ack: 0 (it names messages this spool does not hold)\n";
  return text;
}

// The messages handed out by one answer, oldest first, as many as fit the
// budget (at least one), under a cursor that names them; each one handed out
// before and not taken is flagged as a repeat. As the answer is written, its
// rows are recorded as handed out; an answer never written (its request
// cancelled, standard output gone) records nothing, and one the host
// dropped unread (a cancellation that crossed it) takes its record back, so
// its messages come next time as if new.
// Records the rows of an answer as handed out as it is written, and takes
// the record back when it could not be written or the host says it dropped
// it unread.
void record_handed(ToolAnswer& a, ToolState::Reader& r, const std::vector<int64_t>& ids) {
  auto mark = [&r, ids](bool handed) {
    std::lock_guard<std::mutex> lock(r.m);
    if (auto st = r.spool->mark_handed(ids, handed); !st)
      write_stderr(fmt::format("vesk mcp: what was handed out could not be recorded: {}\n", st.error().text));
  };
  a.handing = [mark] { mark(true); };
  a.disowned = [mark] { mark(false); };
}

// The next part of a message too long for one answer, alone in its answer:
// its body from the bytes the host took so far to as far as the budget
// allows (cut between characters), with `part` saying where it is.
ToolAnswer hand_out_part(ToolState::Reader& r, const std::string& id, const SpoolRow& row, const Acknowledged& ack,
                         bool more_after) {
  const std::string& body = row.message.body;
  const auto total = static_cast<int64_t>(body.size());
  const int64_t offset = std::clamp<int64_t>(row.taken_bytes, 0, total);
  ojson m = ojson::parse(json_record(*stored_delivery(id, row.message)));
  if (row.handed) m["repeat"] = true;
  // The head and the fields of a part, generously; then the body as far as
  // it fits, shortened by what it was over until it fits.
  const size_t head = dump_line(read_answer(part_cursor(id, row, total), ack, true, false)).size() +
                      read_text_head(part_cursor(id, row, total), ack).size() + 512;
  int64_t room = static_cast<int64_t>(kAnswerBudget) - static_cast<int64_t>(head);
  for (;;) {
    int64_t end = std::min(total, offset + std::max<int64_t>(room, 4));
    while (end < total && end > offset && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    const bool last = end == total;
    const std::string cursor = last ? cursor_of(id, {row}) : part_cursor(id, row, end);
    ojson part = m;
    part["body"] = body.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
    part["part"] = {{"offset", offset}, {"end", end}, {"total", total}};
    ojson structured = read_answer(cursor, ack, !last || more_after, false);
    std::string line = dump_line(part);
    std::string text = read_text_head(cursor, ack);
    text += fmt::format(
        "message {} is {} bytes, more than one answer holds: this answer holds its bytes {} to {}{}\n",
        row.message.id, total, offset, end, last ? " (the last part)" : "; ack this cursor for the next part");
    text += line + "\n";
    structured["messages"].push_back(std::move(part));
    const size_t over = std::max(text.size(), dump_line(structured).size());
    if (over > kAnswerBudget && end - offset > 4) {
      room = end - offset - static_cast<int64_t>(over - kAnswerBudget);
      continue;
    }
    ToolAnswer a = success(std::move(text), std::move(structured));
    record_handed(a, r, {row.row_id});
    return a;
  }
}

ToolAnswer hand_out(ToolState::Reader& r, const std::string& id, std::vector<SpoolRow> rows, bool more,
                    const Acknowledged& ack) {
  std::vector<ojson> records;
  std::vector<std::string> lines;
  for (const SpoolRow& row : rows) {
    ojson m = ojson::parse(json_record(*stored_delivery(id, row.message)));
    if (row.handed) m["repeat"] = true;
    lines.push_back(dump_line(m));
    records.push_back(std::move(m));
  }
  // The messages that fit, counted generously (the cursor of all of them,
  // each line once in the text and once in the JSON), then checked exactly.
  const std::string whole_cursor = cursor_of(id, rows);
  const size_t head = dump_line(read_answer(whole_cursor, ack, true, false)).size() +
                      read_text_head(whole_cursor, ack).size() + 64;
  if (rows[0].taken_bytes > 0 || head + lines[0].size() + 1 > kAnswerBudget)
    return hand_out_part(r, id, rows[0], ack, more || rows.size() > 1);
  size_t n = 0, used = head;
  while (n < rows.size() && (n == 0 || used + lines[n].size() + 1 <= kAnswerBudget)) used += lines[n++].size() + 1;
  for (;;) {
    std::vector<SpoolRow> given(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
    const bool cut = n < rows.size();
    const std::string cursor = cursor_of(id, given);
    ojson structured = read_answer(cursor, ack, more || cut, false);
    std::string text = read_text_head(cursor, ack);
    if (more || cut) text += "more messages are waiting: call again (with this ack) for them\n";
    for (size_t i = 0; i < n; ++i) {
      structured["messages"].push_back(records[i]);
      text += lines[i] + "\n";
    }
    if (n > 1 && (text.size() > kAnswerBudget || dump_line(structured).size() > kAnswerBudget)) {
      --n;
      continue;
    }
    ToolAnswer a = success(std::move(text), std::move(structured));
    std::vector<int64_t> ids;
    for (const SpoolRow& row : given) ids.push_back(row.row_id);
    record_handed(a, r, ids);
    return a;
  }
}

// Looks at the id's spool in a reader's instant (perch_lock.h): fires the
// id's due alarms into it first, as the listener's loop does, and hands out
// the deliverable rows, at most `max`. Rows that are not for the host are
// marked at once, as the listener marks them without writing.
Look look(ToolState::Reader& r, const std::string& id, int64_t max, const Acknowledged& ack) {
  fs::path perch = perch_in(veskery_path(), id);
  if (auto st = platform::create_dirs(perch); !st)
    throw ToolFailure(fmt::format("cannot create {}: {}", path_text(perch), st.error().text));
  std::lock_guard<std::mutex> lock(r.m);
  auto turn = try_read_turn(perch);
  if (!turn) throw ToolFailure(fmt::format("cannot lock {}: {}", path_text(perch / kPerchLockFile), turn.error().text));
  if (turn->is == ReadTurn::Is::listener_runs) return {Look::Is::listener, {}};
  if (turn->is == ReadTurn::Is::busy) return {Look::Is::busy, {}};
  if (!r.spool) r.spool.emplace(veskery_path(), id);
  if (!r.pulse) {
    r.pulse = startup_scan(id, &*r.spool);
  } else {
    check_pulse_change(*r.pulse);
    drain_due_into_cache(*r.pulse, id, &*r.spool);
  }
  if (r.drained_empty && !r.spool->changed()) return {};
  auto drain = r.spool->begin_drain();
  if (!drain) throw ToolFailure(fmt::format("cannot read the spool {}: {}", path_text(perch / kSpoolFile),
                                            drain.error().text));
  r.drained_empty = drain->rows().empty();
  std::vector<SpoolRow> rows;
  std::vector<int64_t> not_for_host;
  bool more = false;
  for (const SpoolRow& row : drain->rows()) {
    if (static_cast<int64_t>(rows.size()) >= max) {
      more = true;
      break;
    }
    if (stored_delivery(id, row.message))
      rows.push_back(row);
    else
      not_for_host.push_back(row.row_id);
  }
  if (auto st = r.spool->mark_rows(r.spool->connection(), not_for_host); !st)
    write_stderr(
        fmt::format("vesk mcp: messages of {} not for the host could not be marked: {}\n", id, st.error().text));
  if (rows.empty()) return {};
  return {Look::Is::answer, hand_out(r, id, std::move(rows), more, ack)};
}

ToolAnswer listener_note(const std::string& id, const Acknowledged& ack) {
  auto pid = live_listener_pid(veskery_path(), id);
  std::string who = pid ? fmt::format("a listener is running as {} (pid {})", id, *pid)
                        : fmt::format("a listener is running as {}", id);
  const std::string cursor = cursor_of(id, {});
  return success(read_text_head(cursor, ack) +
                     fmt::format("{}: the messages for {} reach the host through it, so this tool does not take them",
                                 who, id),
                 read_answer(cursor, ack, false, true));
}

std::optional<ToolAnswer> read_messages(ToolState& s, const ojson& args, Request& request) {
  const std::string id = own_id(s);
  const ReadArgs a = read_args(args);
  ToolState::Reader& r = *s.reader;
  const Acknowledged ack = a.ack ? acknowledge(r, id, *a.ack) : Acknowledged{};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(a.wait);
  const auto busy_until = std::max(deadline, start + kBusyPatience);
  auto next_progress = start + kProgressEvery;
  for (;;) {
    // Standard input closing ends only the waiting: a read that finds
    // messages at once is answered.
    if (request.cancelled()) return std::nullopt;
    Look l = look(r, id, a.max, ack);
    if (l.answer) return l.answer;
    if (l.is == Look::Is::listener) return listener_note(id, ack);
    const auto now = Clock::now();
    const auto until = l.is == Look::Is::busy ? busy_until : deadline;
    if (now >= until) {
      // An answer that hands nothing out still has a cursor, so a host may
      // always pass the last one back.
      const std::string cursor = cursor_of(id, {});
      std::string text = read_text_head(cursor, ack);
      if (l.is == Look::Is::busy)
        text += fmt::format("another reader holds the messages of {} now (a listener starting, or another "
                            "vesk mcp of the same id); call again",
                            id);
      else
        text += fmt::format("No messages are waiting for {}.", id);
      return success(std::move(text), read_answer(cursor, ack, false, false));
    }
    auto wake = std::min(now + kReadPoll, until);
    if (request.wants_progress()) wake = std::min(wake, next_progress);
    if (request.wait_until(wake)) return std::nullopt;
    if (request.wants_progress() && Clock::now() >= next_progress) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      request.progress(static_cast<double>(waited), static_cast<double>(a.wait),
                       fmt::format("waiting for a message for {} ({} s of {} s)", id, waited, a.wait));
      next_progress += kProgressEvery;
    }
  }
}

// ---- the table --------------------------------------------------------------

using Call = std::optional<ToolAnswer> (*)(ToolState&, const ojson&, Request&);
using Check = void (*)(const ojson&);

// One row of the table. The call may give no answer at all, for a request that was stopped, while
// the check reports a problem only by throwing.
struct Tool {
  const char* name;
  const char* title;
  const char* description;
  ojson input_schema;
  ojson output_schema;
  Call call;
  Check check;  // the arguments alone, as the call checks them first
};

ojson object_schema(ojson properties, std::vector<std::string> required) {
  ojson schema{{"type", "object"}, {"properties", std::move(properties)}};
  // The required list is left out when it would be empty. additionalProperties is false in each
  // schema built here, the counterpart of only_known in the argument checks.
  if (!required.empty()) schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

// Adds the two properties but does not make them required. A caller that always returns them has
// to name them in its own required list, as the set_alarm entry and the alarm items do.
ojson time_schema(const std::string& name, ojson schema) {
  schema["properties"][name + "_epoch"] = {{"type", "integer"}, {"description", "seconds since the Unix epoch"}};
  schema["properties"][name + "_time"] = {{"type", "string"}, {"description", "ISO 8601 local time with its offset"}};
  return schema;
}

const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = [] {
    const ojson id_string{{"type", "string"},
                          {"description", "an agent id: one plain name, without '/', '\\', ':' or control characters"}};
    const ojson message_item{
        {"type", "object"},
        {"description", "one message in the shape of `vesk poll --format jsonl` (docs/events.md)"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "the message id, the same for every copy of one message"}}},
          {"type", {{"type", "string"}, {"enum", {"msg", "alarm", "record"}}}},
          {"from", {{"type", "string"}, {"description", "the sender's id"}}},
          {"body", {{"type", "string"}}},
          {"part",
           {{"type", "object"},
            {"description", "a body too long for one answer comes in parts: this answer holds its bytes from "
                            "offset to end of total; ack the cursor for the next part"},
            {"properties",
             {{"offset", {{"type", "integer"}}}, {"end", {{"type", "integer"}}}, {"total", {{"type", "integer"}}}}}}},
          {"repeat",
           {{"type", "boolean"},
            {"description", "true when an earlier answer (of any server of this id) handed it out and it was not "
                            "acknowledged"}}}}},
        {"required", {"type", "body"}}};
    ojson alarm_item = time_schema("target", object_schema({{"message", {{"type", "string"}}}}, {"message"}));
    alarm_item["required"] = {"target_epoch", "target_time", "message"};
    ojson agent_item{{"type", "object"},
                     {"properties",
                      {{"id", {{"type", "string"}}},
                       {"node", {{"type", "string"}, {"description", "the machine's node, with a relay"}}},
                       {"kind", {{"type", "string"},
                                 {"description", "'listener' (a vesk listener), or 'mcp' (a vesk mcp server: its "
                                                 "messages wait until it reads them)"}}},
                       {"address", {{"type", {"string", "null"}}}},
                       {"pid", {{"type", {"integer", "null"}}}},
                       {"started_epoch", {{"type", {"integer", "null"}}}},
                       {"started_time", {{"type", {"string", "null"}}}},
                       {"live", {{"type", "boolean"}}},
                       {"project", {{"type", "string"}, {"description", "the project an mcp server serves"}}}}},
                     {"required", {"id", "live"}}};
    std::vector<Tool> t;
    t.push_back(
        {"send_message", "Send a message",
         "Send a message to another agent by its id (list_agents shows who is reachable). The sender is this "
         "server's id. The result says what happened: 'delivered' (the agent's listener took it), 'spooled' (no "
         "listener answered: it waits in the agent's spool), 'relayed' (handed to Redis for an agent on another "
         "machine) or 'held' (waiting in the relay outbox while Redis is unreachable), and gives the message id.",
         object_schema({{"to", id_string}, {"body", {{"type", "string"}, {"description", "the message text"}}}},
                       {"to", "body"}),
         object_schema({{"outcome", {{"type", "string"}, {"enum", {"delivered", "spooled", "relayed", "held"}}}},
                        {"message_id", {{"type", "string"}}},
                        {"to", {{"type", "string"}}},
                        {"from", {{"type", "string"}}}},
                       {"outcome", "message_id", "to"}),
         send_message, [](const ojson& a) { (void)send_args(a); }});
    t.push_back({"list_agents", "List agents",
                 "List the agents registered on this machine (and, with a relay, on other machines), with whether "
                 "each is live: listeners, and the ids served by a vesk mcp server (kind 'mcp'). Use an id from "
                 "here as 'to' of send_message.",
                 object_schema(ojson::object(), {}),
                 object_schema({{"agents", {{"type", "array"}, {"items", agent_item}}},
                                {"problem", {{"type", "string"}, {"description", "other machines could not be asked"}}}},
                               {"agents"}),
                 list_agents, no_args});
    t.push_back(
        {"set_alarm", "Set an alarm",
         "Schedule a reminder for this agent: at the time, the message comes back to you as a message of type "
         "'alarm' (through read_messages, or through the listener if one runs). Give the time with exactly one of "
         "'in' (a duration: whole seconds or \"90s\", \"5m\", \"1h\", \"2d\", \"1h30m\") and 'at_epoch' (seconds "
         "since the Unix epoch).",
         object_schema({{"in",
                         {{"anyOf", ojson::array({{{"type", "string"}}, {{"type", "integer"}, {"minimum", 0}}})},
                          {"description", "how long from now: seconds, or a duration such as \"5m\" or \"1h30m\""}}},
                        {"at_epoch", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxEpoch}}},
                        {"message", {{"type", "string"}, {"description", "what the alarm says when it fires"}}}},
                       {"message"}),
         time_schema("target", object_schema({{"id", {{"type", "string"}}}, {"message", {{"type", "string"}}}},
                                             {"id", "target_epoch", "target_time", "message"})),
         set_alarm, [](const ojson& a) { (void)alarm_args(a); }});
    t.push_back({"list_alarms", "List alarms", "List this agent's pending alarms, each with its time (target_epoch, target_time) and message, in the "
                 "order they are stored. cancel_alarm takes the target_epoch shown here.",
                 object_schema(ojson::object(), {}),
                 object_schema({{"alarms", {{"type", "array"}, {"items", alarm_item}}}}, {"alarms"}), list_alarms,
                 no_args});
    t.push_back({"cancel_alarm", "Cancel an alarm",
                 "Cancel this agent's pending alarms at an epoch (list_alarms gives it), only those with the "
                 "message when one is given. Fails when none matched.",
                 object_schema({{"epoch", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxEpoch}}},
                                {"message", {{"type", "string"}}}},
                               {"epoch"}),
                 object_schema({{"cancelled", {{"type", "integer"}}}, {"epoch", {{"type", "integer"}}}},
                               {"cancelled", "epoch"}),
                 cancel_alarm, [](const ojson& a) { (void)cancel_args(a); }});
    t.push_back(
        {"read_messages", "Read messages",
         "Return the messages waiting for this agent (from other agents, fired alarms), oldest first; with "
         "wait_seconds, wait up to that long for one to arrive. A message is taken only when you pass the "
         "answer's 'cursor' back as 'ack' on your next read_messages call, and until you do it comes again, "
         "flagged \"repeat\" (so none is lost when an answer does not reach you; drop a repeat by its 'id'). "
         "Call again for more when 'more' is true; a message too long for one answer comes in parts ('part'), "
         "each part's cursor bringing the next. When a vesk listener runs for this id, messages reach you "
         "through it instead, and this tool says so ('listener_running').",
         object_schema(
             {{"max", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxReadMax},
                       {"description", "most messages to return (default 50)"}}},
              {"wait_seconds", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds},
                                {"description", "how long to wait for a first message (default 0)"}}},
              {"ack", {{"type", "string"},
                       {"description", "the cursor of the previous read_messages answer: its messages are taken"}}}},
             {}),
         object_schema({{"cursor", {{"type", "string"},
                                    {"description", "pass it as 'ack' on the next read_messages call"}}},
                        {"instruction", {{"type", "string"}}},
                        {"acknowledged", {{"type", "integer"},
                                          {"description", "how many messages the 'ack' of this call took now"}}},
                        {"acknowledged_note", {{"type", "string"}}},
                        {"more", {{"type", "boolean"}}},
                        {"listener_running", {{"type", "boolean"}}},
                        {"messages", {{"type", "array"}, {"items", message_item}}}},
                       {"cursor", "instruction", "acknowledged", "more", "listener_running", "messages"}),
         read_messages, [](const ojson& a) { (void)read_args(a); }});
    return t;
  }();
  return table;
}

}  // namespace

// Lists the tools in table order, leaving out the call and check pointers, which have no meaning
// for the host.
ojson tool_list() {
  ojson list = ojson::array();
  for (const Tool& t : tools())
    list.push_back({{"name", t.name},
                    {"title", t.title},
                    {"description", t.description},
                    {"inputSchema", t.input_schema},
                    {"outputSchema", t.output_schema}});
  return list;
}

bool has_tool(std::string_view name) {
  for (const Tool& t : tools())
    if (name == t.name) return true;
  return false;
}

bool tool_may_wait(std::string_view name, const ojson& arguments) {
  if (name != "read_messages") return false;
  auto wait = arguments.find("wait_seconds");
  return wait != arguments.end() && !(wait->is_number() && wait->get<double>() <= 0);
}

std::optional<ToolAnswer> call_tool(ToolState& state, std::string_view name, const ojson& arguments,
                                    Request& request) {
  for (const Tool& t : tools()) {
    if (name != t.name) continue;
    // Failures the tools throw on purpose become error results, so the session goes on and the
    // model can read the text. Exceptions of other types are not caught here.
    try {
      // An empty result is passed on as it is: it means that no response is to be sent, which is
      // not a failure.
      return t.call(state, arguments, request);
    } catch (const ToolFailure& e) {
      return failure(e.what());
    } catch (const UsageError& e) {
      return failure(e.what());
    } catch (const InvalidId& e) {
      return failure(e.what());
    } catch (const Fatal& e) {
      return failure(e.what());
    }
  }
  return failure(fmt::format("there is no tool '{}'", name));
}

// Runs the argument check alone, without server state, so it cannot notice a missing server id or
// a message too large to send. Where the check does fail, the text is the same one that the call
// would answer with.
std::optional<std::string> argument_error(std::string_view name, const ojson& arguments) {
  for (const Tool& t : tools()) {
    if (name != t.name) continue;
    try {
      t.check(arguments);
      // No value means that the arguments are acceptable. An unknown tool name gives a text, so it
      // is not mistaken for a passed check.
      return std::nullopt;
    } catch (const ToolFailure& e) {
      return e.what();
    } catch (const UsageError& e) {
      return e.what();
    } catch (const InvalidId& e) {
      return e.what();
    }
  }
  return fmt::format("there is no tool '{}'", name);
}

}  // namespace vesk::mcp
