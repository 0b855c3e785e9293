/*
 * Holds the command line's help texts as constants and puts them together on request. A table ties
 * each command's name and summary to its page; lookup and the overview's command list both read
 * it, so a new command needs a page and a row. Pages are returned byte for byte, while the
 * overview goes through fmt, which fills the version into its header and the command list into its
 * body. Nothing here prints or exits: the functions return text or a pointer, and the caller
 * decides what to do with it.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include "base/version.h"

namespace vesk {

namespace {

// The pages are raw strings: quotes, backslashes and line breaks come out as typed, but a closing
// parenthesis directly followed by a double quote would end the text early. The text begins right
// after the opening parenthesis, so a page has no blank first line, and it ends with its own
// newline. Two units meet on this page: --interval-ms is a bare count of milliseconds, while
// --timeout-secs takes a duration, so 8h means 28800 seconds and 1h30m means 5400.
constexpr std::string_view kPollHelp = R"(Usage: vesk poll <ID> <MODE> [options]

Runs the listener of one agent session in the foreground until it is stopped.
It registers the id ID so that other agents can send to it, delivers their
messages and its alarms to the host as EVENT lines on standard output, and
writes status lines (READY, TERMINATED, ...) on standard error. The format of
every line, the order they come in and the exit statuses are described in
events.md (docs/ of the source tree, installed in share/doc/vesk).

Arguments:
  ID                  the listener id, a name you choose (see vesk help)
  MODE                a word the listener records for the host in its info
                      and status files, e.g. msg; it changes nothing else

Options:
  --live              record the state "live": the session is one a person
                      works in now; the listener also records its directory,
                      and a later start of the same id stays live
  --psyche            record the state "psyche": this listener is the
                      companion (ID-psyche) that receives file-drop records;
                      its EVENT records are never cut into EVENT-PART lines
                      (wins over --live)
  --fresh             prepare the perch anew even when its ready file is
                      still there: recreate the ready file, clear
                      inbox/*.msg and print READY; a running listener of
                      the same id still refuses the start (its perch lock),
                      and the spool keeps its messages
  --once              end after the first delivery (exit status 0)
  --strict-peers      read only senders proven to run as your user: refuse
                      also a sender that closed its connection before the
                      listener could ask who it is (vesk send always
                      passes); for machines shared with other users. Also
                      on when VESK_STRICT_PEERS is set
  --interval-ms N     longest single wait in milliseconds, 1 to 2147483647
                      (default 500); stops are noticed within one wait
  --timeout-secs DURATION
                      end after this lifetime with a PULSE_TRIGGER line
                      (default: no limit); 0s (end at once) upward
  --session-id TEXT   the session id recorded in info.json (default:
                      $VESK_SESSION_ID, else a new one)
  --format lines|jsonl
                      lines (default): EVENT lines; jsonl: one JSON object
                      per delivery, never cut (docs/events.md)

Durations are whole seconds or a number with a unit: 90s, 5m, 1h, 2d, 1h30m.

Examples:
  vesk poll alice msg --live
  vesk poll alice msg --timeout-secs 8h --format jsonl
)";

// The four outcome words (delivered, spooled, relayed, held) appear again in the send_message
// entry of the mcp page, so a change to one of them belongs in both. A lone - as BODY means
// standard input, the same rule run_send has for its body; this is why a text such as '-1 is the
// answer' is shown after --.
constexpr std::string_view kSendHelp = R"(Usage: vesk send <TARGET> [--from <ID>] [--] <BODY>

Sends one message to the listener TARGET and prints what became of it:
  delivered   the listener took the message
  spooled     the listener did not answer: the message waits in TARGET's
              spool and is delivered when a listener of that id runs
  relayed     TARGET is registered on another machine (vesk relay): Redis
              took the message for that machine's relay
  held        TARGET is on another machine but Redis cannot be reached: the
              message waits in this machine's relay outbox
A message to an id with no registered listener is spooled, and a note on
standard error says so. Exit status 1 when the message could be neither
delivered nor stored.

Arguments:
  TARGET              the id of the receiving listener
  BODY                the message text (UTF-8); - reads it from standard input.
                      A BODY that starts with - goes after --

Options:
  --from ID           your own listener id; the receiver sees it as the sender
                      and can reply to it (default: no sender)

Examples:
  vesk send bob --from alice 'the build is green'
  git log -1 | vesk send bob --from alice -
  vesk send bob -- '-1 is the answer'
)";

// Both ways to give the time end as one absolute number, because run_alarm takes nothing but an
// epoch: --in 5m stands for the present time plus 300 seconds. The example value 1798761600 is
// 2027-01-01 00:00:00 UTC, which is what its message refers to; if the number is changed, the
// message should still fit it.
constexpr std::string_view kAlarmHelp = R"(Usage: vesk alarm <ID> (--at <EPOCH> | --in <DURATION>) [--] <MESSAGE>

Schedules an alarm for the listener ID and prints its time as seconds since
the Unix epoch. When the time comes, the running listener of ID delivers an
alarm EVENT line with MESSAGE (or the next listener of ID, when it starts).

Arguments:
  ID                  the listener id
  MESSAGE             the alarm text (UTF-8); one that starts with - goes
                      after --

Options:
  --at EPOCH          the time, in seconds since 1970-01-01 UTC
  --in DURATION       the time from now: 90s, 5m, 1h, 2d, 1h30m, or seconds

Examples:
  vesk alarm alice --in 5m 'check the deploy'
  vesk alarm alice --at 1798761600 'happy new year'
)";

// An alarm has no id of its own here: cancelling names it by its second and, optionally, its text,
// the same pair run_cancel takes. Without --message, two alarms set for the same second are both
// removed. The match is to the exact second, so the epoch should be copied from what vesk alarm
// printed rather than worked out again from a duration.
constexpr std::string_view kAlarmsHelp = R"(Usage: vesk alarms <ID> [--json]
       vesk alarms <ID> --cancel <EPOCH> [--message <MESSAGE>]

Lists the alarms of the listener ID that have not fired yet. Reads only: a
listener that never ran simply has none. A pulse file that cannot be parsed
is reported with its path and the error (exit 1), never shown as empty.

With --cancel, removes the pending alarms at EPOCH instead (only those with
exactly MESSAGE, when --message is given) and says how many it removed; exit
1 when there was none to remove.

Arguments:
  ID                  the listener id

Options:
  --json              one JSON array for scripts: objects with target_epoch,
                      target_time (ISO 8601 with offset) and message
  --cancel EPOCH      remove the pending alarms at this time (Unix seconds,
                      as `vesk alarm` printed it)
  --message MESSAGE   with --cancel: only the alarms with this exact message

Examples:
  vesk alarms alice --json
  vesk alarms alice --cancel 1797363461 --message 'stand-up in 5 minutes'
)";

// The JSON field names are what scripts depend on, and the mcp page describes list_agents as
// returning these same rows, so a renamed field has to be changed with both uses in mind. Address
// and pid can be null for remote agents, which a script must allow for before it treats pid as a
// number.
constexpr std::string_view kAgentsHelp = R"(Usage: vesk agents [--json]

Lists the registered listeners: id, address, process id, start time and
whether the process is still running (live) or gone (stale). Reads only.
With a relay configured here (vesk relay), a NODE column names each agent's
machine, and the agents of the other machines follow (status remote).

Options:
  --json              one JSON array for scripts: objects with id, address,
                      pid, started_epoch, started_time and live (and node,
                      with a relay; remote agents have null address and pid)

Example:
  vesk agents
)";

// The two options exclude each other, as the bar in the usage line says: one gives full records,
// the other a bare number. Showing the spool is described as reading only; messages leave it by
// delivery, or when a hook later learns that the host received what it was handed.
constexpr std::string_view kSpoolHelp = R"(Usage: vesk spool <ID> [--json | --count]

Shows the messages waiting in the spool of the listener ID: messages that
arrived while its host was busy, or while no listener of ID ran. Reads only.

Arguments:
  ID                  the listener id

Options:
  --json              one JSON array for scripts, full bodies: objects with
                      id, from, created_epoch, created_time and body
  --count             print only the number of messages ready for delivery

Example:
  vesk spool alice --count
)";

// The defaults here repeat those of StopArgs in cli/control.h (wait is true, timeout is 10
// seconds), so the two must be changed together. The timeout has to outlast one wait of the
// listener's loop: with the default interval of 500 ms, 10 seconds leave ample room, but a
// listener started with --interval-ms 60000 may notice the request too late, and the stop then
// ends with status 1.
constexpr std::string_view kStopHelp = R"(Usage: vesk stop <ID> [--no-wait] [--timeout <DURATION>]

Asks the running listener ID to stop and waits until its process has ended.
It ends within one wait of its loop (--interval-ms) with TERMINATED on its
standard error and exit status 0. When no listener of ID is running, vesk stop
says so, changes nothing and exits with status 1.

Arguments:
  ID                  the listener id

Options:
  --no-wait           return once the request is made
  --timeout DURATION  how long to wait (default 10s). A listener still running
                      then keeps running: the request is withdrawn and the
                      exit status is 1

Example:
  vesk stop alice
)";

// The marker this page speaks of is also moved by vesk hook: a Stop event with nothing to hand
// over creates it, and the events that start a session, submit a prompt or end a known session
// remove it. A state set by hand therefore lasts until the session's next such event.
constexpr std::string_view kIdleHelp = R"(Usage: vesk idle <ID>

Tells the listener ID that its host is idle: it can take output now. The
listener writes what its spool holds at once, and later messages as they come.
A listener is idle when it starts.

Arguments:
  ID                  the listener id

Example:
  vesk idle alice
)";

// The limit of 5 minutes is stated here and again under "idle marker" in the overview, so both
// texts must change together. It applies to messages; an alarm has no such limit and waits for the
// host to become idle.
constexpr std::string_view kBusyHelp = R"(Usage: vesk busy <ID>

Tells the listener ID that its host is busy: messages that arrive now wait in
its spool until vesk idle ID, or until they have waited 5 minutes, when the
listener delivers them anyway. Alarms that fire meanwhile wait until the
host is idle again.

Arguments:
  ID                  the listener id

Example:
  vesk busy alice
)";

constexpr std::string_view kRelayHelp = R"(Usage: vesk relay [--redis <URL>] [--node <NAME>] [--password-file <FILE>]

Connects the agents of this machine with the agents of other machines
through one Redis server, until SIGINT or SIGTERM. Run one relay per machine
(per TROV_HOME). Every agent id has a mailbox in Redis; the relay reads the
mailboxes of the listeners that run here and hands each message to its
listener, publishes who runs where (vesk agents), and forwards what vesk
send kept in its outbox while Redis could not be reached. vesk send and
vesk agents on this machine use the address and node name of the last relay
that reached Redis from here: a message to an id with no live listener here
goes to that id's mailbox (vesk send prints relayed), whether the agent runs
elsewhere, is away or has not run yet, or is kept in the outbox when Redis
cannot be reached or refuses the sender (held). Run Redis with appendonly
yes: without it a restart loses the messages Redis held. Status lines
(RELAY_READY, RELAY_UNREACHABLE, RELAY_DATA_LOST, ...) go to standard error;
when Redis goes away the relay tries again at most a second apart. A node
name belongs to one TROV_HOME (its node id): a second one with the same name
is refused (RELAY_NAME_TAKEN).

The password is never given on the command line: it comes from the file, else
from VESK_REDIS_PASSWORD, and no copy of it is written (senders here read the
same file, or hand remote messages to the relay). Without one the relay only connects to a Redis on
this machine (localhost, 127.0.0.0/8, ::1). Whoever can write to the mailboxes
can send as any agent: give Redis a password and reach a remote one through
an SSH tunnel or a TLS proxy (README, "Several machines").

Options:
  --redis URL         redis://[user@]host[:port][/db] (default:
                      $VESK_REDIS_URL; port 6379, database 0)
  --node NAME         this machine's name among the relays (default:
                      $VESK_NODE, else the host name); a plain name like a
                      listener id
  --password-file FILE
                      read the Redis password from FILE (its first line
                      ending is dropped; default: $VESK_PASSWORD_FILE); wins
                      over VESK_REDIS_PASSWORD

Exit status: 0 after SIGINT or SIGTERM; 77 when Redis refuses the password
(or lacks one it wants), another relay runs for this TROV_HOME, or another
node owns the node name (a refusal: starting again changes nothing, so the
user unit does not restart it); 64 for a missing address or password; 69 in
a build without the relay (Windows).

Examples:
  VESK_REDIS_PASSWORD=... vesk relay --redis redis://127.0.0.1:6380 --node laptop
  vesk relay --redis redis://localhost --node build1
)";

// The braces in the tool list and in the JSON example are plain text. They print correctly because
// command_help copies the page without formatting it; passed through fmt, each would have to be
// doubled. The tool names send_message, list_agents and set_alarm also stand in the introduction
// that cli/hook.cpp gives a session, so renaming a tool means changing that text too.
constexpr std::string_view kMcpHelp = R"(Usage: vesk mcp [--id <ID>]

Runs an MCP (Model Context Protocol) tool server on standard input and
output, for agent hosts that start tool servers as child processes:
JSON-RPC 2.0, one message per line; nothing but protocol messages on
standard output, diagnostics on standard error. Requests are served
concurrently; a cancelled read ends without an answer; a line that is not
JSON, too deep or too long gets an error and the server goes on. It speaks
the protocol versions 2024-11-05 to 2025-11-25 after initialize, and
2026-07-28 per request. While it runs, vesk agents lists ID with kind mcp.
It ends when standard input closes. Its tools:
  send_message {to, body}     send as ID; says delivered, spooled, relayed
                              or held, and the message id
  list_agents {}              the rows of vesk agents --json
  set_alarm {in | at_epoch, message}, list_alarms {}, cancel_alarm {epoch,
                              message?}   the alarms of ID
  read_messages {max?, wait_seconds?, ack?}
                              the messages waiting for ID, in the shapes of
                              vesk poll --format jsonl, with a cursor first:
                              they are taken when the host passes it back as
                              ack on its next call (to any server of ID), and
                              come again (flagged as repeats) until then; an
                              answer holds at most 16,000 bytes and says more
                              when more wait; while a listener of ID runs,
                              they reach the host through it and the tool
                              says so

Options:
  --id ID             the agent id the server acts for (the sender of
                      send_message, the owner of alarms and messages). Without
                      it: $VESK_ID, else the id vesk hook gave the host session
                      that started the server; with none of them only
                      send_message (with no sender) and list_agents work

Example (the server entry of an MCP host):
  {"command": "vesk", "args": ["mcp", "--id", "alice"]}
)";

// This page describes what handle in cli/hook.cpp does, and the two must stay in step. The default
// cap of 8 is kDefaultBlockCap there: the count goes up with each block, so after eight blocks in
// a row the ninth Stop finds 8 < 8 false and marks the session idle. A cap of 0 means no blocks at
// all, and a negative or unreadable one falls back to 8. A VESK_ID that is not a plain id is
// passed over with a note on standard error.
constexpr std::string_view kHookHelp = R"(Usage: vesk hook <EVENT>

One event of an agent host's hooks (the vesk plugin's hooks/hooks.json runs
it): reads the host's event JSON on standard input and answers with one JSON
object on standard output, always with exit status 0. EVENT is the host's
name of the event:
  SessionStart      gives the session its agent id (VESK_ID when set, else
                    the "id" of the project's .claude/vesk.json, else the
                    project folder's name, with -2, -3, ... when a live agent
                    has it; a resumed session keeps its id), records it,
                    marks the session busy and tells the agent its id and
                    what waits for it; appends export VESK_ID=... to
                    CLAUDE_ENV_FILE
  UserPromptSubmit  marks the session busy; messages and due alarms that
                    wait go along as context, one JSON line each (the lines
                    of vesk poll --format jsonl)
  Stop              messages that wait block the stop, so the agent goes on
                    with them (never more blocks in a row than
                    CLAUDE_CODE_STOP_HOOK_BLOCK_CAP, default 8); with none the
                    session is marked idle and stops
  SessionEnd        marks the session away; its messages keep waiting
Other events are answered with {} and change nothing. What a hook hands
over is taken when the host shows it arrived (a block: the next Stop with
stop_hook_active; context: the session's next event); otherwise it comes
again under the same id with "repeat": true. While a listener of the id runs
(vesk poll), the hooks hand over nothing: the listener delivers.

Arguments:
  EVENT               SessionStart, UserPromptSubmit, Stop or SessionEnd

Example (what hooks/hooks.json runs):
  vesk hook Stop
)";

// The help command has a page and a row like the others, so it shows up in the overview's list and
// find_command("help") finds it.
constexpr std::string_view kHelpHelp = R"(Usage: vesk help [COMMAND]

Shows the overview, or the page of one command (the same as vesk COMMAND
--help).

Example:
  vesk help send
)";

// Unlike the pages above, this text is an fmt pattern. The single {} under "Commands:" is replaced
// by the command list, and a literal brace added anywhere else must be doubled, or formatting
// throws when the overview is asked for. The list ends with a newline of its own, so the line
// break after {} becomes the blank line before "Run 'vesk help COMMAND'". The leading newline
// likewise separates the body from the usage lines of the header.
constexpr std::string_view kOverviewBody = R"(
A listener (vesk poll) runs beside one AI coding-agent session and makes it
reachable by the other sessions on this machine: they send it messages, it
fires its alarms, and it hands both to its host as EVENT lines on standard
output.

Commands:
{}
Run 'vesk help COMMAND' or 'vesk COMMAND --help' for the options and an
example of each command.

Terms:
  ID            a listener's name, chosen by whoever starts it: one plain
                name without '/', '\', ':' or control characters, not '.'
                or '..'. Other agents send to this name.
  host          the agent application that runs the listener and reads its
                standard output.
  mode          a word the listener records for the host (vesk poll ID MODE).
  live, psyche  states a listener records for the host: live marks the
                session a person works in now; psyche marks the companion
                listener ID-psyche that receives file-drop records.
  perch         a listener's directory, $TROV_HOME/veskery/ID.
  spool         a listener's queue of messages not yet delivered.
  idle marker   tells a listener that its host can take output now; set it
                with vesk idle, clear it with vesk busy. While it is clear,
                messages wait in the spool (at most 5 minutes).
  hand-over     a listener gives its id to the vesk installed as the host's
                plugin when that is another program, and ends with its status.

Environment:
  TROV_HOME       where all state lives (default $XDG_DATA_HOME/trov, else
                  ~/.local/share/trov)
  VESK_SESSION_ID the session id vesk poll records when --session-id is not
                  given
  VESK_ID         the agent id of vesk mcp without --id, and of the host
                  session whose vesk hook sees it
  CLAUDE_PROJECT_DIR, CLAUDE_ENV_FILE, CLAUDE_CODE_STOP_HOOK_BLOCK_CAP
                  read by vesk hook as the agent host sets them: the
                  session's project, the file its start appends VESK_ID to,
                  and the most Stop blocks in a row (default 8)
  NO_COLOR        when set to a non-empty value, status lines have no colour
  TROV_TRACE      when set to anything but "" or "0", vesk poll and vesk
                  send write trace lines on standard error
  VESK_UNDER_WRAPPER
                  when set, a listener leaves a hand-over to the program that
                  started it (exit status 2)
  VESK_STRICT_PEERS
                  when set to anything but "" or "0", vesk poll runs as with
                  --strict-peers
  VESK_REDIS_URL  the Redis address vesk relay uses when --redis is not given
  VESK_REDIS_PASSWORD
                  the Redis password of vesk relay (unless --password-file)
  VESK_NODE       the node name vesk relay uses when --node is not given
  VESK_PASSWORD_FILE
                  the password file vesk relay uses when --password-file is
                  not given

Exit status:
  0     success; for vesk poll, the listener was stopped or its lifetime ended
  1     the command failed: vesk stop found no running listener, vesk send
        could not store the message, vesk poll found another listener of the
        same id or could not open its endpoint, Redis refused vesk relay
  2     vesk poll: a hand-over is left to the wrapper (VESK_UNDER_WRAPPER)
  42    vesk poll: a hand-over was passed up to the listener that started it
  64    usage error: the command line is wrong (the message says why)
  69    vesk relay: the relay is not in this build (Windows)
  70    fatal error: the state directory cannot be used (the message names it)
  other vesk poll after a hand-over ends with the new listener's status

Documentation: man vesk; events.md (every line a host reads), in docs/ of
the source tree and installed in share/doc/vesk.
)";

}  // namespace

// Callers may keep the reference, and pointers to its elements, for the rest of the run: the
// vector is constant, so its elements never move.
const std::vector<CommandInfo>& commands() {
  // Built on the first call, and the language makes that first call sound even when several
  // threads arrive at once. Rows hold views, not copies, of literals that live as long as the
  // program; a row made from a temporary string would be left pointing at freed memory. The order
  // of the rows is the order of the overview's list, and names should be unique, since a lookup
  // stops at the first match.
  static const std::vector<CommandInfo> table{
      {"poll", "run the listener of one agent session in the foreground", kPollHelp},
      {"send", "send a message to another agent's listener", kSendHelp},
      {"alarm", "schedule an alarm for a listener", kAlarmHelp},
      {"alarms", "list a listener's pending alarms, or cancel some", kAlarmsHelp},
      {"agents", "list the registered listeners", kAgentsHelp},
      {"spool", "show the messages waiting for a listener", kSpoolHelp},
      {"stop", "stop a running listener and wait until it has ended", kStopHelp},
      {"idle", "tell a listener its host can take output now", kIdleHelp},
      {"busy", "tell a listener its host is busy: messages wait", kBusyHelp},
      {"relay", "connect this machine's agents with other machines through Redis", kRelayHelp},
      {"mcp", "serve the agent's tools to an MCP host on standard input and output", kMcpHelp},
      {"hook", "answer one event of an agent host's hooks (the vesk plugin)", kHookHelp},
      {"help", "show this overview or the page of a command", kHelpHelp},
  };
  // Returned by reference because find_command gives out addresses of these elements; with a copy
  // they would dangle as soon as the call was over.
  return table;
}

// The match is exact and case-sensitive: "poll" is found, while "Poll", "pol" and an empty name
// are not. Aliases or shortened names would need rows of their own.
const CommandInfo* find_command(std::string_view name) {
  // The loop variable has to be a reference, since its address is what gets returned; the address
  // of a per-round copy would be invalid after the loop. A linear scan is enough for a table this
  // short.
  for (const auto& c : commands())
    if (c.name == name) return &c;
  // Null means that no such command exists, and callers must test for it before they use the
  // result, for instance before passing it on to command_help.
  return nullptr;
}

// Builds a new string on every call, in the order header, command list, remaining sections. The
// list is made first because the body needs it as an argument.
std::string overview_help() {
  std::string list;
  // Names are padded to 8 columns after an indent of 2, so summaries start in the same column:
  // "poll" is followed by 4 spaces and "agents" by 2. A name of 8 letters or more would run
  // straight into its summary, and the width would then have to grow.
  for (const auto& c : commands()) list += fmt::format("  {:<8}{}\n", c.name, c.summary);
  // The header and the body are formatted apart and joined, so each has its own arguments. The
  // body is wrapped in fmt::runtime, which leaves its check to the moment of the call: a mistake
  // in its braces shows up as an exception when the overview is built, not as a build error. Text
  // inserted for {} is not scanned again, so braces in a summary would do no harm.
  return fmt::format("vesk {}: messages and alarms between AI coding-agent sessions\n\n"
                     "Usage: vesk <COMMAND> [arguments]\n       vesk --version\n",
                     kVersion) +
         fmt::format(fmt::runtime(kOverviewBody), list);
}

// Copies the page unchanged and adds nothing to it, which is what lets pages contain bare braces.
// The result belongs to the caller and does not depend on the table.
std::string command_help(const CommandInfo& c) { return std::string(c.help); }

// Gives one line, ending in a newline, that points to the right help: the overview when no command
// is known, else that command's page.
std::string usage_hint(std::string_view command) {
  // An empty name needs its own text, since the pattern below would turn it into "vesk  --help"
  // with a gap where the command belongs.
  if (command.empty()) return "Run 'vesk --help' for the commands.\n";
  // The name is inserted as given, without a lookup in the table: "send" yields "Run 'vesk send
  // --help' for its usage."
  return fmt::format("Run 'vesk {} --help' for its usage.\n", command);
}

}  // namespace vesk
