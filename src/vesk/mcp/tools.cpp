/*
 * Implements the tools a host can list and call, on top of the spool, alarm, registry and relay
 * code. A static table ties each name to its schemas and function: tool_list publishes it, and
 * call_tool runs the matching function and turns expected exceptions into isError results.
 * ToolState keeps the agent id, the open spool and the registry reader between calls. Reading
 * messages takes two steps: read_messages returns the rows with an after_write callback, and that
 * callback marks them delivered while it still holds the perch lock.
 */
#include "vesk/mcp/tools.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "common/base/clock.h"
#include "common/base/ids.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "common/registry/listener_alive.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "vesk/cli/args.h"
#include "vesk/cli/views.h"
#include "vesk/new_alarm/alarms.h"
#include "vesk/new_alarm/pulse.h"
#include "vesk/poll/delivery.h"
#include "vesk/poll/event_json.h"
#include "vesk/poll/send.h"
#include "vesk/poll/wire.h"
#include "vesk/relay/relay.h"

namespace vesk::mcp {

// The spool of the server's id, kept open between read_messages calls.
struct ToolState::Spool {
  // Constructed by the first read_messages that gets the perch lock, not at server start, so a
  // server that only sends opens no spool.
  explicit Spool(const std::string& id) : spool(veskery_path(), id) {}
  ListenerSpool spool;
  // The id's alarms: with no listener running, read_messages fires the due
  // ones into the spool, as a listener would, so they come back as messages.
  std::optional<PulseWatch> pulse;
  // The last read found nothing and read the whole spool: until another
  // connection commits, there is nothing new (ListenerSpool::changed).
  bool drained_empty = false;
};

ToolState::ToolState(std::string id_) : id(std::move(id_)) {}
ToolState::~ToolState() = default;

namespace {

// How many messages one read_messages call returns at most, and how long it may wait.
constexpr int64_t kDefaultReadMax = 50;
// This limit and the next are used both in the published schema and in the check by integer_arg,
// so the two agree.
constexpr int64_t kMaxReadMax = 1000;
// The session handles one line at a time, so a waiting read also delays the requests behind it, by
// up to five minutes.
constexpr int64_t kMaxWaitSeconds = 300;
// How often a waiting read_messages looks at the spool again.
constexpr std::chrono::milliseconds kReadPoll{50};

// A tool failure: the text the model reads, with isError.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Gives the same answer twice: as text for the model and as data in the shape of the tool's output
// schema. The nested braces make "content" an array of one object. after_write starts empty, and
// only read_messages fills it.
ToolAnswer success(std::string text, ojson structured) {
  ojson result{{"content", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})},
               {"structuredContent", std::move(structured)}};
  return {std::move(result), {}};
}

// Carries no structuredContent, so a reader of the result has to look at isError before expecting
// the output schema's fields.
ToolAnswer failure(std::string_view text) {
  return {ojson{{"content", ojson::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}}, {}};
}

// ---- arguments: checked against the tool's input schema by hand ------------

void only_known(const ojson& args, std::initializer_list<std::string_view> known) {
  // Enforces the schema's "additionalProperties": false, so a misspelt argument is reported and
  // not ignored: {"to", "body", "cc"} fails on 'cc'. With an empty list of known names, any
  // argument fails.
  for (const auto& [key, value] : args.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || key == k;
    if (!ok) throw ToolFailure(fmt::format("unknown argument '{}'", key));
  }
}

// An explicit null counts as absent, but an empty string counts as a value. With `required` set
// the result holds a value or the call has thrown, which is why callers dereference it directly.
std::optional<std::string> string_arg(const ojson& args, const char* name, bool required) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    if (required) throw ToolFailure(fmt::format("the argument '{}' is required", name));
    return std::nullopt;
  }
  if (!it->is_string()) throw ToolFailure(fmt::format("the argument '{}' must be a string", name));
  return it->get<std::string>();
}

// Absent and null both give nullopt, leaving the default or the "required" error to the caller.
// The range is inclusive, and `max` must not be negative, because it is also compared as an
// unsigned number.
std::optional<int64_t> integer_arg(const ojson& args, const char* name, int64_t min, int64_t max) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  auto out_of_range = [&] { return ToolFailure(fmt::format("the argument '{}' must be from {} to {}", name, min, max)); };
  if (it->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned. Checking before the conversion matters:
    // 18446744073709551615 would turn into -1 as int64_t.
    if (it->get<uint64_t>() > static_cast<uint64_t>(max)) throw out_of_range();
  } else if (it->is_number_float()) {
    // JSON has one number type: 5.0 is 5. Compared as doubles before any
    // conversion, so no value is converted out of range.
    double d = it->get<double>();
    // 5.5 fails here with its own message, while 1e300 is whole and fails the range check below.
    if (d != std::floor(d)) throw ToolFailure(fmt::format("the argument '{}' must be a whole number", name));
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max))) throw out_of_range();
    return static_cast<int64_t>(d);
  } else if (!it->is_number_integer()) {
    // Reached by strings, booleans, arrays and objects: "5" in quotes is not accepted as 5.
    throw ToolFailure(fmt::format("the argument '{}' must be a whole number", name));
  }
  int64_t v = it->get<int64_t>();
  // Catches what the unsigned check lets through: negative numbers, and values under `min`, such
  // as 0 for a "max" that starts at 1.
  if (v < min || v > max) throw out_of_range();
  return v;
}

// The guard for the tools that act on the agent's own alarms or messages. send_message does not
// call it and passes s.id on as it is. The reference points into the state, so it is valid as long
// as the state is.
const std::string& own_id(const ToolState& s) {
  if (s.id.empty())
    throw ToolFailure("this server acts for no agent id: start it as `vesk mcp --id <ID>` to use this tool");
  return s.id;
}

// Works on its own copy of `obj` and returns it. The name "target" gives target_epoch and
// target_time, the same keys that time_schema declares, so the two must change together.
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
// message, and each lookup still reads the rows as they are now.
SendOutcome send_with_id(ToolState& s, const std::string& to, const std::string& body,
                         const std::string& message_id, std::string& road) {
  fs::path veskery = veskery_dir();
  // A reader belongs to one directory, so it is replaced when veskery_dir() now gives another one.
  if (!s.registry || s.registry->veskery() != veskery) s.registry = std::make_shared<RegistryReader>(veskery);
  return send_to_agent(to, s.id, body, message_id, relay::remote_route(&road), s.registry.get());
}

ToolAnswer send_message(ToolState& s, const ojson& args) {
  only_known(args, {"to", "body"});
  std::string to = *string_arg(args, "to", true);
  std::string body = *string_arg(args, "body", true);
  // Checked before anything is sent, because the id becomes part of a spool path; "a/b" is
  // refused.
  require_id("to", to);
  // Made here and not by the sending code, so that the answer can name the message whichever way
  // it went.
  std::string message_id = new_message_id();
  std::string road;
  SendOutcome outcome = send_with_id(s, to, body, message_id, road);
  std::string note;
  switch (outcome) {
    case SendOutcome::delivered:
      note = fmt::format("delivered to {}: its listener took the message", to);
      break;
    case SendOutcome::spooled:
      // The outcome says only that the message was stored. The registry is asked afterwards to
      // word the reason, and the answer affects nothing but the text.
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
      // The size shown is the body's alone, while the limit also counts the sender, so a body
      // slightly under the limit can be refused too.
      throw ToolFailure(fmt::format("the message is {} bytes; a message holds at most {} bytes with its sender, so "
                                    "it was neither sent nor stored",
                                    body.size(), kMaxFrameBytes));
    case SendOutcome::lost:
      throw ToolFailure(fmt::format("the message to {} could not be delivered or stored in {}", to,
                                    path_text(perch_in(veskery_path(), to) / kSpoolFile)));
  }
  // The switch has thrown for too_large and lost, so the last branch can only be `held`. These
  // words must stay equal to the "outcome" enum in the tool's output schema.
  const char* word = outcome == SendOutcome::delivered ? "delivered"
                     : outcome == SendOutcome::spooled ? "spooled"
                     : outcome == SendOutcome::relayed ? "relayed"
                                                       : "held";
  // What the relay route reported goes into the text only; the structured answer has no field for
  // it.
  if (!road.empty()) note += fmt::format(" ({})", road);
  return success(fmt::format("{} (message id {})", note, message_id),
                 ojson{{"outcome", word}, {"message_id", message_id}, {"to", to}, {"from", s.id}});
}

ToolAnswer list_agents(ToolState&, const ojson& args) {
  only_known(args, {});
  auto doc = agents_json();
  if (!doc) throw ToolFailure(doc.error().text);
  ojson structured{{"agents", doc->rows}};
  // Failing to ask other machines does not fail the call: the rows are still returned, with the
  // problem beside them.
  if (doc->remote_problem) structured["problem"] = *doc->remote_problem;
  // Indented for reading. Its line feeds are escaped when the reply is dumped, so the answer still
  // takes one line.
  std::string text = doc->rows.empty() ? "No agents are registered." : doc->rows.dump(2, ' ', false, ojson::error_handler_t::replace);
  if (doc->remote_problem) text += "\nnote: " + *doc->remote_problem;
  return success(text, structured);
}

ToolAnswer set_alarm(ToolState& s, const ojson& args) {
  only_known(args, {"in", "at_epoch", "message"});
  const std::string& id = own_id(s);
  std::string message = *string_arg(args, "message", true);
  auto in = args.find("in");
  // Null counts as absent, as in integer_arg, so {"in": null, "at_epoch": 5} is a valid choice of
  // at_epoch.
  bool has_in = in != args.end() && !in->is_null();
  auto at = integer_arg(args, "at_epoch", 0, kMaxEpoch);
  // The two flags are equal when both times are given and when neither is; both cases are refused.
  if (has_in == at.has_value()) throw ToolFailure("give the time with exactly one of 'in' and 'at_epoch'");
  int64_t epoch;
  if (at) {
    epoch = *at;
  } else {
    int64_t now = now_secs();
    // An integer such as 90 becomes the text "90", so numbers and strings share one parser. Any
    // other type, 90.0 included, becomes an empty text and is refused below.
    std::string text = in->is_string() ? in->get<std::string>() : in->is_number_integer() ? in->dump() : "";
    if (text.empty()) throw ToolFailure("the argument 'in' must be a duration such as \"90s\", \"5m\" or \"1h30m\"");
    // The duration may be at most kMaxEpoch - now, so the sum cannot pass kMaxEpoch or overflow.
    epoch = now + parse_duration("in", text, 0, kMaxEpoch - now);
  }
  if (auto st = schedule_alarm(id, epoch, message); !st)
    throw ToolFailure(fmt::format("the alarm was not stored: {}", st.error().text));
  ojson structured = time_pair(ojson{{"id", id}}, "target", epoch);
  structured["message"] = message;
  return success(fmt::format("alarm set for {} at {} ({})", id, epoch, iso_local_time(epoch)), structured);
}

ToolAnswer list_alarms(ToolState& s, const ojson& args) {
  only_known(args, {});
  const std::string& id = own_id(s);
  // Reads the stored alarms anew at each call and fires none, so an alarm that is already due
  // stays listed until a read or a listener moves it to the spool.
  auto array = parse_pulse_file(pulse_path_in(home_path(), id));
  if (!array) throw ToolFailure(fmt::format("the alarms of {} cannot be read: {}", id, array.error().text));
  ojson alarms = alarms_json(alarm_entries(*array));
  std::string text = alarms.empty() ? fmt::format("No alarms pending for {}.", id) : alarms.dump(2, ' ', false, ojson::error_handler_t::replace);
  return success(text, ojson{{"alarms", alarms}});
}

ToolAnswer cancel_alarm(ToolState& s, const ojson& args) {
  only_known(args, {"epoch", "message"});
  const std::string& id = own_id(s);
  auto epoch = integer_arg(args, "epoch", 0, kMaxEpoch);
  // integer_arg has no `required` flag, so absence is checked here before the value is used.
  if (!epoch) throw ToolFailure("the argument 'epoch' is required");
  auto message = string_arg(args, "message", false);
  // Without a message, the alarms at that epoch are removed whatever they say. The view points
  // into `message`, which outlives the call.
  auto removed = cancel_alarms(id, *epoch, message ? std::optional<std::string_view>(*message) : std::nullopt);
  if (!removed) throw ToolFailure(fmt::format("nothing was cancelled: {}", removed.error().text));
  // Zero matches is reported as a failure, so that the model does not take a wrong epoch or
  // message for a cancelled alarm.
  if (*removed == 0)
    throw ToolFailure(fmt::format("{} has no pending alarm at {}{}; nothing was cancelled", id, *epoch,
                                  message ? " with that message" : ""));
  return success(fmt::format("cancelled {} alarm{} of {} at {}", *removed, *removed == 1 ? "" : "s", id, *epoch),
                 ojson{{"cancelled", *removed}, {"epoch", *epoch}});
}

// What one look at the spool found: the messages to hand over and what makes
// them taken once the response is written.
struct Taken {
  ojson messages = ojson::array();
  std::string lines;  // the same, one JSON object a line, as `vesk poll --format jsonl` writes them
  bool more = false;  // messages remain after `max`
  // Empty when there was no row to mark. It can be set while `messages` is empty, because rows
  // that are not for the host still need marking.
  std::function<void()> commit;
};

// As the listener's loop: a stored text goes through the reply-to split, as
// a received one does.
std::optional<Delivery> delivery_of(std::string_view own, const SpoolRow& row) {
  // A row with a separate sender is first joined into the form of a received text, so both kinds
  // of row take the same split and classification.
  auto [sender, body] = split_reply_to(row.from_id.empty() ? row.body : compose_reply_to(row.from_id, row.body));
  return classify_delivery(own, sender, body, row.message_id);
}

// Reads the deliverable rows of the id's spool while holding its perch lock,
// so that no listener of the id starts and delivers them too before they are
// marked; none when a listener holds the lock.
std::optional<Taken> take_waiting(ToolState& s, const std::string& id, int64_t max) {
  fs::path perch = perch_in(veskery_path(), id);
  // The lock file lies in the perch directory, which may not exist before the agent's first read.
  if (auto st = platform::create_dirs(perch); !st)
    throw ToolFailure(fmt::format("cannot create {}: {}", path_text(perch), st.error().text));
  auto lock = platform::try_lock_exclusive(perch / kPerchLockFile);
  if (!lock) throw ToolFailure(fmt::format("cannot lock {}: {}", path_text(perch / kPerchLockFile), lock.error().text));
  // No value means that the lock is taken, whereas an empty Taken means that nothing is waiting;
  // read_messages answers the two differently.
  if (!lock->held()) return std::nullopt;
  if (!s.spool) s.spool = std::make_shared<ToolState::Spool>(id);
  // A second owner for the commit callback, which must find the spool still open when it runs
  // after this call.
  auto spool = s.spool;
  // The first read does the startup scan; later ones look for changes to the alarms and then move
  // the due ones. Either way this comes before begin_drain, so an alarm that is due now can be
  // part of this same read.
  if (!spool->pulse) {
    spool->pulse = startup_scan(id, &spool->spool);
  } else {
    check_pulse_change(*spool->pulse);
    drain_due_into_cache(*spool->pulse, id, &spool->spool);
  }
  Taken t;
  // A waiting read comes by here about every 50 ms; this spares it a full read of a spool known to
  // be empty and unchanged.
  if (spool->drained_empty && !spool->spool.changed()) return t;
  auto drain = spool->spool.begin_drain();
  if (!drain) throw ToolFailure(fmt::format("cannot read the spool {}: {}", path_text(perch / kSpoolFile),
                                            drain.error().text));
  std::vector<int64_t> rows;
  for (const SpoolRow& row : drain->rows()) {
    // Tested before the row is recorded, so the row that sets `more` stays unmarked for the next
    // call. Messages are counted, not rows, so a skipped row does not use up `max`.
    if (static_cast<int64_t>(t.messages.size()) >= max) {
      t.more = true;
      break;
    }
    // Recorded before the row is classified, so that skipped rows are marked too and do not come
    // up again at each read.
    rows.push_back(row.id);
    auto delivery = delivery_of(id, row);
    if (!delivery) continue;  // not for the host (as the listener, marked without writing)
    std::string line = json_record(*delivery);
    // The structured message is parsed back from the text line, so both forms of the answer hold
    // the same fields.
    t.messages.push_back(ojson::parse(line));
    t.lines += line + "\n";
  }
  // Since `max` is at least 1, no recorded row means that the drain held none at all.
  spool->drained_empty = rows.empty();
  if (rows.empty()) return t;
  // std::function needs a copyable callable, so the lock and the drain move into shared pointers.
  // They live as long as the callback: if it is dropped without running, the lock goes free, the
  // rows stay unmarked, and a later read returns them again.
  auto held = std::make_shared<platform::FileLock>(std::move(*lock));
  auto marks = std::make_shared<SpoolDrain>(std::move(*drain));
  t.commit = [spool, held, marks, rows, id] {
    // A row that cannot be marked does not stop the others. The report goes to standard error
    // because standard output carries the protocol.
    for (int64_t row : rows)
      if (!marks->mark_delivered(row))
        fmt::print(stderr, "vesk mcp: a message of {} handed over could not be marked taken (spool row {})\n", id,
                   row);
    spool->drained_empty = false;
    // Unlocks only after the marks, or another reader could take the same rows. It does so
    // explicitly because the reply holding this callback may live on.
    held->unlock();
  };
  return t;
}

// An ordinary result, not an error, with the same fields as any other read, so the host can tell
// by listener_running alone.
ToolAnswer listener_note(const std::string& id, std::optional<uint32_t> pid) {
  std::string who = pid ? fmt::format("a listener is running as {} (pid {})", id, *pid)
                        : fmt::format("a listener is running as {}", id);
  ojson structured{{"messages", ojson::array()}, {"more", false}, {"listener_running", true}};
  return success(fmt::format("{}: the messages for {} reach the host through it, so this tool does not take "
                             "them",
                             who, id),
                 structured);
}

ToolAnswer read_messages(ToolState& s, const ojson& args) {
  only_known(args, {"max", "wait_seconds"});
  const std::string id = own_id(s);
  int64_t max = integer_arg(args, "max", 1, kMaxReadMax).value_or(kDefaultReadMax);
  int64_t wait = integer_arg(args, "wait_seconds", 0, kMaxWaitSeconds).value_or(0);
  // A steady clock, so that setting the system time neither shortens nor lengthens the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  for (;;) {
    // Asked again on each round, so a listener that starts during the wait ends it with the note.
    if (auto pid = live_listener_pid(veskery_path(), id)) return listener_note(id, pid);
    auto taken = take_waiting(s, id, max);
    // The perch lock is held by no listener we can see: a listener starting,
    // or another `vesk mcp` of the id handing messages over. Looked at again
    // until the wait ends.
    if (!taken && std::chrono::steady_clock::now() >= deadline)
      return success(fmt::format("another reader holds the messages of {} now (a listener starting, or another "
                                 "vesk mcp of the same id); call again",
                                 id),
                     ojson{{"messages", ojson::array()}, {"more", false}, {"listener_running", false}});
    // A commit without messages also ends the wait: only rows not for the host were found. Going
    // round again would drop the callback unrun, and the same unmarked rows would turn up at each
    // look.
    if (taken && (!taken->messages.empty() || taken->commit || std::chrono::steady_clock::now() >= deadline)) {
      std::string text = taken->messages.empty()
                             ? fmt::format("No messages are waiting for {}.", id)
                             : taken->lines + (taken->more ? "(more messages are waiting: call again)" : "");
      // `lines` ends with a line feed, which is cut when no note follows it.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      ToolAnswer a = success(text, ojson{{"messages", std::move(taken->messages)},
                                         {"more", taken->more},
                                         {"listener_running", false}});
      // From here the reply owns the perch lock, and it stays held until the server has written
      // the line or drops the reply.
      a.after_write = std::move(taken->commit);
      return a;
    }
    // With 20 ms left it sleeps 20 ms, not 50, and a time already past returns at once. No lock is
    // held meanwhile: take_waiting released it when it found nothing to mark.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kReadPoll, deadline - std::chrono::steady_clock::now()));
  }
}

// ---- the table --------------------------------------------------------------

using Call = ToolAnswer (*)(ToolState&, const ojson&);

// One row of the table. The functions share one signature so that a plain pointer can hold them,
// which is why list_agents takes a state it does not use.
struct Tool {
  const char* name;
  const char* title;
  const char* description;
  ojson input_schema;
  ojson output_schema;
  Call call;
};

// Leaves "required" out when nothing is required. For an input schema, the closed property list
// says what only_known enforces.
ojson object_schema(ojson properties, std::vector<std::string> required) {
  ojson schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

// Adds the two properties but leaves "required" alone, so callers have to name them there
// themselves.
ojson time_schema(const std::string& name, ojson schema) {
  schema["properties"][name + "_epoch"] = {{"type", "integer"}, {"description", "seconds since the Unix epoch"}};
  schema["properties"][name + "_time"] = {{"type", "string"}, {"description", "ISO 8601 local time with its offset"}};
  return schema;
}

// Built once, on first use. The order here is the order the host sees, and names must be unique
// because a lookup stops at the first match.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = [] {
    const ojson id_string{{"type", "string"},
                          {"description", "an agent id: one plain name, without '/', '\\', ':' or control characters"}};
    // Unlike the schemas from object_schema, this one is left open, so a fired alarm may carry its
    // target_epoch as well. Only "type" and "body" are promised.
    const ojson message_item{
        {"type", "object"},
        {"description", "one message in the shape of `vesk poll --format jsonl` (docs/events.md)"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "the message id, the same for every copy of one message"}}},
          {"type", {{"type", "string"}, {"enum", {"msg", "alarm", "record"}}}},
          {"from", {{"type", "string"}, {"description", "the sender's id"}}},
          {"body", {{"type", "string"}}}}},
        {"required", {"type", "body"}}};
    ojson alarm_item = time_schema("target", object_schema({{"message", {{"type", "string"}}}}, {"message"}));
    // Replaces the list set by object_schema, which named only "message", now that the time
    // properties exist.
    alarm_item["required"] = {"target_epoch", "target_time", "message"};
    // Several fields allow null, so a client must not read a present key as a known value; only
    // "id" and "live" are required.
    ojson agent_item{{"type", "object"},
                     {"properties",
                      {{"id", {{"type", "string"}}},
                       {"node", {{"type", "string"}, {"description", "the machine's node, with a relay"}}},
                       {"address", {{"type", {"string", "null"}}}},
                       {"pid", {{"type", {"integer", "null"}}}},
                       {"started_epoch", {{"type", {"integer", "null"}}}},
                       {"started_time", {{"type", {"string", "null"}}}},
                       {"live", {{"type", "boolean"}}}}},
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
         send_message});
    t.push_back({"list_agents", "List agents",
                 "List the agents registered on this machine (and, with a relay, on other machines), with whether "
                 "each listener is live. Use an id from here as 'to' of send_message.",
                 object_schema(ojson::object(), {}),
                 object_schema({{"agents", {{"type", "array"}, {"items", agent_item}}},
                                {"problem", {{"type", "string"}, {"description", "other machines could not be asked"}}}},
                               {"agents"}),
                 list_agents});
    // The schema requires only "message". That exactly one of the two times must be given is told
    // in the description and checked by set_alarm.
    t.push_back(
        {"set_alarm", "Set an alarm",
         "Schedule a reminder for this agent: at the time, the message comes back to you as a message of type "
         "'alarm' (through read_messages, or through the listener if one runs). Give the time with exactly one of "
         "'in' (a duration: whole seconds or \"90s\", \"5m\", \"1h\", \"2d\", \"1h30m\") and 'at_epoch' (seconds "
         "since the Unix epoch).",
         object_schema({{"in",
                         {{"type", {"string", "integer"}},
                          {"description", "how long from now: seconds, or a duration such as \"5m\" or \"1h30m\""}}},
                        {"at_epoch", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxEpoch}}},
                        {"message", {{"type", "string"}, {"description", "what the alarm says when it fires"}}}},
                       {"message"}),
         time_schema("target", object_schema({{"id", {{"type", "string"}}}, {"message", {{"type", "string"}}}},
                                             {"id", "target_epoch", "target_time", "message"})),
         set_alarm});
    t.push_back({"list_alarms", "List alarms", "List this agent's pending alarms, each with its time (target_epoch, target_time) and message, in the "
                 "order they are stored. cancel_alarm takes the target_epoch shown here.",
                 object_schema(ojson::object(), {}),
                 object_schema({{"alarms", {{"type", "array"}, {"items", alarm_item}}}}, {"alarms"}), list_alarms});
    t.push_back({"cancel_alarm", "Cancel an alarm",
                 "Cancel this agent's pending alarms at an epoch (list_alarms gives it), only those with the "
                 "message when one is given. Fails when none matched.",
                 object_schema({{"epoch", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxEpoch}}},
                                {"message", {{"type", "string"}}}},
                               {"epoch"}),
                 object_schema({{"cancelled", {{"type", "integer"}}}, {"epoch", {{"type", "integer"}}}},
                               {"cancelled", "epoch"}),
                 cancel_alarm});
    // The default of 50 is written out in the description of "max", so it has to be changed
    // together with kDefaultReadMax.
    t.push_back(
        {"read_messages", "Read messages",
         "Take the messages waiting for this agent (from other agents, fired alarms), oldest first. Each message is "
         "returned exactly once: call again for more when 'more' is true. With wait_seconds, waits up to that long "
         "for a message to arrive and returns as soon as one does. When a vesk listener runs for this id, messages "
         "reach you through it instead, and this tool says so ('listener_running').",
         object_schema({{"max", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxReadMax},
                                 {"description", "most messages to return (default 50)"}}},
                        {"wait_seconds", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds},
                                          {"description", "how long to wait for a first message (default 0)"}}}},
                       {}),
         object_schema({{"messages", {{"type", "array"}, {"items", message_item}}},
                        {"more", {{"type", "boolean"}}},
                        {"listener_running", {{"type", "boolean"}}}},
                       {"messages", "more", "listener_running"}),
         read_messages});
    return t;
  }();
  return table;
}

}  // namespace

// Publishes each table row except its function pointer, so a tool added to the table is listed and
// callable without further steps.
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

// Lets Session::answer refuse an unknown name as a protocol error before any tool runs.
bool has_tool(std::string_view name) {
  for (const Tool& t : tools())
    if (name == t.name) return true;
  return false;
}

// The exception types caught here are failures the model can read and react to. Anything else
// passes through to Session::handle_line, which answers with an internal error instead of a tool
// result.
ToolAnswer call_tool(ToolState& state, std::string_view name, const ojson& arguments) {
  for (const Tool& t : tools()) {
    if (name != t.name) continue;
    try {
      return t.call(state, arguments);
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
  // Session::answer asks has_tool first, so this serves callers that did not check the name.
  return failure(fmt::format("there is no tool '{}'", name));
}

}  // namespace vesk::mcp
