/*
 * Parses the vesk command line and runs one subcommand, whose result becomes the exit status.
 * Options are bound to local variables of run_cli and checked by validators while parsing; the
 * subcommand's callback then passes them to a command function and keeps its return value.
 * Commands print results to standard output and failures to standard error, so scripts can use the
 * output and the status separately. Exceptions from parsing and from the commands meet in one
 * place at the end, where they are turned into exit codes.
 */
#include "vesk/cli/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/text.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/veskery/layout.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "vesk/new_alarm/pulse.h"
#include "vesk/poll/listener.h"
#include "vesk/poll/send.h"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

// Limit for message text in tables only; the JSON output carries the full text.
constexpr size_t kBodyColumnChars = 60;

// Table output with aligned columns; widths count code points.
size_t display_width(std::string_view s) {
  // Only positions where a character begins are counted: "né" is 3 bytes long but gives 2.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (is_utf8_boundary(s, i)) ++n;
  return n;
}

// Measures every cell first, then prints. A row may be shorter than the header but never longer,
// because the widths are indexed by header column.
void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) width[c] = display_width(header[c]);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], display_width(r[c]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // Pads to the column width plus a gap of two: "bob" in a column of width 5 gets 5 - 3 + 2 =
      // 4 spaces. The last cell gets none, so lines do not end in padding.
      if (c + 1 < cells.size()) out += std::string(width[c] - display_width(cells[c]) + 2, ' ');
    }
    fmt::print("{}\n", out);
  };
  line(header);
  for (const auto& r : rows) line(r);
}

// An epoch that cannot be converted to local time is shown as "@" and the number, so a listing
// never fails over one odd value.
std::string local_time_text(int64_t epoch) {
  auto lt = platform::local_time(epoch);
  if (!lt) return fmt::format("@{}", epoch);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt->tm);
  return std::string(buf, n);
}


// A validator returns an empty string to accept and an error text to refuse. The text is taken
// from InvalidId, so a bad id reads the same here as where that exception is thrown.
CLI::Validator plain_id() {
  return CLI::Validator(
      [](std::string& id) -> std::string {
        if (is_plain_id(id)) return "";
        return InvalidId(id).what();
      },
      "ID");
}

CLI::Validator utf8_text() {
  return CLI::Validator([](std::string& s) -> std::string { return valid_utf8(s) ? "" : "text must be valid UTF-8"; },
                        "TEXT");
}

// Decimal digits only, within 0..UINT64_MAX: the converter alone would take
// "-1" or a number past the maximum and wrap it.
CLI::Validator unsigned_64() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // The number is parsed only to judge it; the option's own conversion follows later. "12x"
        // fails because parsing stops before the end of the text, and 18446744073709551616 fails
        // with a range error. The empty test must come before s[0] is looked at.
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (s.empty() || s[0] == '-' || s[0] == '+' || ec != std::errc() || end != s.data() + s.size())
          return fmt::format("{} is not a whole number from 0 to {}", s, UINT64_MAX);
        return "";
      },
      "UINT");
}

// ---- commands --------------------------------------------------------------

struct PollArgs {
  // The initial values are what the listener gets when an option is absent, and an empty optional
  // means "not given". The help texts in run_cli repeat the defaults 500 and 300, so change both
  // together.
  std::string id, mode;
  bool live = false, psyche = false, fresh = false, once = false;
  uint64_t interval_ms = 500;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> session_id;
  uint64_t spool_patience_secs = 300;
};

int cmd_poll(const PollArgs& a) {
  LoopSettings settings;
  settings.spool_patience = std::chrono::seconds(a.spool_patience_secs);
  auto end = run_listener(a.id, a.mode, a.fresh, a.live, a.psyche, a.interval_ms, a.session_id, a.timeout_secs,
                          a.once, settings);
  // A listener that ends without a code of its own counts as a normal exit.
  return end.value_or(kExitOk);
}

int cmd_send(const std::string& target, const std::string& from, std::string body) {
  // The option check saw only the "-", so the text read from standard input needs its own UTF-8
  // check. The stream is read byte for byte, and a final line end stays part of the message.
  if (body == "-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (!valid_utf8(body)) {
      fmt::print(stderr, "vesk send: standard input is not valid UTF-8\n");
      return kExitUsage;
    }
  }
  // Spooled counts as success too, so a script that cares must look at the printed word and not at
  // the status. A lost message leaves the switch for the failure text below.
  switch (send_to_agent(target, from, body)) {
    case SendOutcome::delivered:
      fmt::print("delivered\n");
      return 0;
    case SendOutcome::spooled:
      fmt::print("spooled\n");
      return 0;
    case SendOutcome::lost:
      break;
  }
  fmt::print(stderr, "vesk send: the message to {} could not be delivered or stored\n", target);
  return 1;
}

// Needs at or in to be set, which the callback ensures; with neither, *in would be read while
// empty. With the clock at 1000, --in 300 gives epoch 1300. The printed epoch is the value that
// alarms --cancel takes.
int cmd_alarm(const std::string& id, std::optional<int64_t> at, std::optional<int64_t> in, const std::string& msg) {
  int64_t epoch = at ? *at : now_secs() + *in;
  if (auto s = schedule_alarm(id, epoch, msg); !s) {
    fmt::print(stderr, "vesk alarm: the alarm was not stored: {}\n", s.error().text);
    return 1;
  }
  fmt::print("{}\n", epoch);
  return 0;
}

int cmd_cancel(const std::string& id, int64_t epoch, const std::optional<std::string>& message) {
  // The view points into message, which lives until the call returns. Without a message, the epoch
  // alone selects what to remove.
  auto removed = cancel_alarms(id, epoch, message ? std::optional<std::string_view>(*message) : std::nullopt);
  if (!removed) {
    fmt::print(stderr, "vesk alarms: nothing was cancelled: {}\n", removed.error().text);
    return 1;
  }
  // Finding nothing to cancel is reported as a failure, so a mistyped epoch does not pass for a
  // cancelled alarm.
  if (*removed == 0) {
    fmt::print(stderr, "vesk alarms: {} has no pending alarm at {}{}; nothing was cancelled\n", id, epoch,
               message ? " with that message" : "");
    return 1;
  }
  fmt::print("cancelled {} alarm{} of {} at {}\n", *removed, *removed == 1 ? "" : "s", id, epoch);
  return 0;
}

int cmd_alarms(const std::string& id, bool json) {
  auto array = parse_pulse_file(pulse_path(id));
  if (!array) {
    fmt::print(stderr, "vesk alarms: the alarms of {} cannot be read: {}\n", id, array.error().text);
    return 1;
  }
  auto entries = alarm_entries(*array);
  // JSON is handled before the empty case, so a script gets an empty array and never the sentence
  // meant for people.
  if (json) {
    ojson arr = ojson::array();
    for (const auto& e : entries)
      arr.push_back({{"epoch", e.epoch}, {"local_time", local_time_text(e.epoch)}, {"message", e.message}});
    fmt::print("{}\n", arr.dump(2));
    return 0;
  }
  if (entries.empty()) {
    fmt::print("No alarms pending for {}.\n", id);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries)
    rows.push_back({std::to_string(e.epoch), local_time_text(e.epoch), one_line_ellipsis(e.message, kBodyColumnChars)});
  print_table({"EPOCH", "LOCAL TIME", "MESSAGE"}, rows);
  return 0;
}

// The sign is tested before the cast, since a negative pid would turn into a huge unsigned number.
// Zero also counts as not live.
bool row_live(const AgentRow& r) { return r.pid > 0 && platform::process_alive(static_cast<uint64_t>(r.pid)); }

int cmd_agents(bool json) {
  auto rows = list_agents(veskery_dir());
  if (!rows) {
    fmt::print(stderr, "vesk agents: cannot read the registry: {}\n", rows.error().text);
    return 1;
  }
  // Whether an agent is live is worked out for each row while printing; it is not read from the
  // registry row.
  if (json) {
    ojson arr = ojson::array();
    for (const auto& r : *rows)
      arr.push_back({{"id", r.id},
                     {"address", r.address},
                     {"pid", r.pid},
                     {"started", r.started},
                     {"live", row_live(r)}});
    fmt::print("{}\n", arr.dump(2));
    return 0;
  }
  if (rows->empty()) {
    fmt::print("No agents are registered.\n");
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const auto& r : *rows) {
    table.push_back({r.id, r.address, std::to_string(r.pid), r.started, row_live(r) ? "live" : "stale"});
  }
  print_table({"ID", "ADDRESS", "PID", "STARTED", "STATUS"}, table);
  return 0;
}

int cmd_spool(const std::string& id, bool json, bool count) {
  fs::path veskery = veskery_dir();
  // The count is asked for separately and returns before any message is fetched.
  if (count) {
    auto n = count_pending(id, veskery);
    if (!n) {
      fmt::print(stderr, "vesk spool: cannot read the spool of {}: {}\n", id, n.error().text);
      return 1;
    }
    fmt::print("{}\n", *n);
    return 0;
  }
  auto rows = peek_undelivered(id, veskery);
  if (!rows) {
    fmt::print(stderr, "vesk spool: cannot read the spool of {}: {}\n", id, rows.error().text);
    return 1;
  }
  if (json) {
    ojson arr = ojson::array();
    for (const auto& r : *rows)
      arr.push_back({{"id", r.id},
                     {"from", r.from_id},
                     {"created_at", r.created_at},
                     {"local_time", local_time_text(r.created_at)},
                     {"body", r.body}});
    // Replaces invalid UTF-8 in a stored body with the replacement character; the default handler
    // would throw and one such message would lose the whole listing.
    fmt::print("{}\n", arr.dump(2, ' ', false, ojson::error_handler_t::replace));
    return 0;
  }
  if (rows->empty()) {
    fmt::print("No messages are waiting for {}.\n", id);
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  // A message without a sender shows "-", which keeps the column from looking empty; the JSON
  // output keeps the empty string.
  for (const auto& r : *rows)
    table.push_back({std::to_string(r.id), r.from_id.empty() ? "-" : r.from_id, local_time_text(r.created_at),
                     one_line_ellipsis(r.body, kBodyColumnChars)});
  print_table({"ID", "FROM", "TIME", "BODY"}, table);
  return 0;
}

// Leaves an empty .stop file in the perch and returns at once, without waiting for a listener to
// end.
int cmd_stop(const std::string& id) {
  fs::path veskery = veskery_dir();
  fs::path perch = perch_in(veskery, id);
  // Without this check a mistyped id would be answered as if a stop had been requested.
  if (!platform::exists(perch)) {
    fmt::print(stderr, "vesk stop: no listener has run as {} here (no perch at {})\n", id, path_text(perch));
    return 1;
  }
  if (auto s = platform::write_file(perch / ".stop", ""); !s) {
    fmt::print(stderr, "vesk stop: cannot create the stop file: {}\n", s.error().text);
    return 1;
  }
  // The stop file is already in place, so the lookup decides only the wording and a missing
  // address is no failure.
  auto address = lookup_address(id, veskery);
  if (address)
    fmt::print("stop requested for {} (listener registered at {})\n", id, *address);
  else
    fmt::print("stop requested for {} (no listener is registered; the next one to start will stop)\n", id);
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"vesk: makes an agent session reachable by other agent sessions on this machine"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vesk 1.10.24", "Print the version and exit");
  app.footer("Run 'vesk <command> --help' for the options and an example of each command.");
  // Set by the callback of the one subcommand that runs. The callbacks capture this and the option
  // variables by reference, so all of them must stay in scope until parse has returned.
  int status = 0;

  PollArgs poll;
  auto* p = app.add_subcommand("poll", "Run one listener in the foreground");
  p->footer("Example: vesk poll alice msg --live --timeout-secs 3600");
  p->add_option("id", poll.id, "Listener id")->required()->check(plain_id());
  p->add_option("mode", poll.mode, "Mode text recorded in info.json and the status file")->required();
  p->add_flag("--live", poll.live, "Record the state live");
  p->add_flag("--psyche", poll.psyche, "Record the state psyche (wins over --live); EVENT records never cut");
  p->add_flag("--fresh", poll.fresh, "Start fresh: no duplicate check, the perch is re-initialised");
  p->add_flag("--once", poll.once, "End after the first delivery");
  // The lower bound of 1 rules out a wait of zero length.
  p->add_option("--interval-ms", poll.interval_ms, "Longest single wait in milliseconds (default 500)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{INT32_MAX}));
  p->add_option("--timeout-secs", poll.timeout_secs, "Lifetime in seconds (default unlimited)")->check(unsigned_64());
  p->add_option("--session-id", poll.session_id, "Session id for info.json")->check(utf8_text());
  // The empty group name keeps this option out of the help while it can still be used.
  p->add_option("--spool-patience-secs", poll.spool_patience_secs,
                "Seconds spooled messages wait for the host before delivery anyway (default 300; for tests)")
      ->group("");
  p->callback([&] { status = cmd_poll(poll); });

  std::string target, from, body;
  auto* s = app.add_subcommand("send", "Send one message to another agent (prints delivered or spooled)");
  s->footer("Example: vesk send bob --from alice 'the build is green'");
  s->add_option("target", target, "Target listener id")->required()->check(plain_id());
  // Optional: without it the sender stays empty.
  s->add_option("--from", from, "Sender id, given to the receiver as the reply address")->check(plain_id());
  s->add_option("body", body, "Message text; - reads standard input")->required()->check(utf8_text());
  s->callback([&] { status = cmd_send(target, from, body); });

  std::string alarm_id, message;
  std::optional<int64_t> at, in;
  auto* a = app.add_subcommand("alarm", "Schedule an alarm for a listener (prints its epoch)");
  a->footer("Example: vesk alarm alice --in 300 'check the deploy'");
  a->add_option("id", alarm_id, "Listener id")->required()->check(plain_id());
  auto* at_opt = a->add_option("--at", at, "Target time in seconds since the Unix epoch");
  // The upper bound of 2^40 seconds, more than 30,000 years, keeps the sum with the current time
  // far from the int64_t limit.
  auto* in_opt = a->add_option("--in", in, "Target time in seconds from now")->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  // Refuses both options together; the callback refuses the case where neither is given.
  at_opt->excludes(in_opt);
  a->add_option("message", message, "Alarm message")->required()->check(utf8_text());
  a->callback([&] {
    // Thrown while parsing is still under way, so it ends as a usage error like a missing
    // argument.
    if (!at && !in) throw CLI::RequiredError("one of --at or --in");
    status = cmd_alarm(alarm_id, at, in, message);
  });

  std::string alarms_id;
  bool alarms_json = false;
  std::optional<int64_t> cancel_epoch;
  std::optional<std::string> cancel_message;
  auto* al = app.add_subcommand("alarms", "List the pending alarms of a listener, or cancel some");
  al->footer(
      "Example: vesk alarms alice --json\n"
      "         vesk alarms alice --cancel 1797363461 --message 'stand-up in 5 minutes'");
  al->add_option("id", alarms_id, "Listener id")->required()->check(plain_id());
  auto* aj = al->add_flag("--json", alarms_json, "One JSON document for scripts");
  auto* ac = al->add_option("--cancel", cancel_epoch, "Remove the pending alarms at this epoch (prints how many)");
  // On its own --message would have nothing to narrow, so parsing refuses it without --cancel.
  al->add_option("--message", cancel_message, "With --cancel: only the alarms with exactly this message")
      ->needs(ac)
      ->check(utf8_text());
  // Cancelling prints a plain sentence, so asking for JSON with it is refused rather than ignored.
  aj->excludes(ac);
  al->callback([&] {
    // The test is whether an epoch was given, not its value, so --cancel 0 still cancels and does
    // not list.
    status = cancel_epoch ? cmd_cancel(alarms_id, *cancel_epoch, cancel_message) : cmd_alarms(alarms_id, alarms_json);
  });

  bool agents_json = false;
  auto* ag = app.add_subcommand("agents", "List the registered agents, live or stale");
  ag->footer("Example: vesk agents --json");
  ag->add_flag("--json", agents_json, "One JSON document for scripts");
  ag->callback([&] { status = cmd_agents(agents_json); });

  std::string spool_id;
  bool spool_json = false, spool_count = false;
  auto* sp = app.add_subcommand("spool", "Show the messages waiting in a listener's spool");
  sp->footer("Example: vesk spool alice --count");
  sp->add_option("id", spool_id, "Listener id")->required()->check(plain_id());
  auto* sj = sp->add_flag("--json", spool_json, "One JSON document for scripts, full bodies");
  auto* sc = sp->add_flag("--count", spool_count, "Print only the number of deliverable messages");
  // Each flag sets the whole output format, so only one may be given.
  sj->excludes(sc);
  sp->callback([&] { status = cmd_spool(spool_id, spool_json, spool_count); });

  std::string stop_id;
  auto* st = app.add_subcommand("stop", "Ask a running listener to stop (within one wait)");
  st->footer("Example: vesk stop alice");
  st->add_option("id", stop_id, "Listener id")->required()->check(plain_id());
  st->callback([&] { status = cmd_stop(stop_id); });

  // The callbacks run inside parse, so this block also receives what the commands throw, not just
  // errors in the arguments.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help and --version arrive here. Success is itself a kind of ParseError, so this handler
    // must stay first, or asking for help would end with the usage code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its return value is dropped so that every parse error ends
    // with the same code.
    app.exit(e);
    return kExitUsage;
  } catch (const InvalidId& e) {
    fmt::print(stderr, "{}\n", e.what());
    return kExitUsage;
  } catch (const Fatal& e) {
    fmt::print(stderr, "{}\n", e.what());
    return kExitFatal;
  }
  return status;
}

}  // namespace vesk
