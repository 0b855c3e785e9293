/*
 * Turns the argument list into the run of one command, and its failures into messages and exit
 * statuses. run_cli hands the arguments to dispatch, which answers --help and --version itself or
 * finds the command; run_command then defines that command's parser, checks and parses the
 * arguments, and calls the Runner the definition returned. Values are checked in the Runner, after
 * parsing, so a define function only declares options. Failures travel up as UsageError, InvalidId
 * or Fatal to run_cli, which reads the command's name from the UsageContext that dispatch filled
 * in.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <functional>

#include "base/clock.h"
#include "base/version.h"
#include "cli/control.h"
#include "cli/help.h"
#include "cli/hook.h"
#include "console/console.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "mcp/server.h"
#include "ops/args.h"
#include "ops/views.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "relay/relay.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

// VESK_STRICT_PEERS set to anything but "" or "0" turns strict peers on, as
// --strict-peers does, for every listener a host starts.
bool strict_peers_from_environment() {
  auto v = platform::env_var("VESK_STRICT_PEERS");
  return v && !v->empty() && *v != "0";
}

// What runs once the arguments are parsed.
using Runner = std::function<int()>;

// ---- one definition per command: its options, checks and action ---------
// Only the command that runs is defined, so start-up builds one small parser.

Runner define_poll(CLI::App& app) {
  // The parser writes into these objects after this function has returned, so they live in shared
  // pointers that the runner's copies keep alive. The option pointers belong to app, which must
  // therefore outlive the runner, as it does in run_command.
  auto a = std::make_shared<ListenerOptions>();
  // Values with a range or a fixed set of words stay text here. The runner converts them, so a bad
  // one is reported under its option's name, and an option left out keeps the default of
  // ListenerOptions.
  auto raw = std::make_shared<std::array<std::string, 4>>();  // interval, timeout, format, patience
  auto session = std::make_shared<std::string>();
  auto roles = std::make_shared<std::array<bool, 2>>();  // --live, --psyche
  app.add_option("ID", a->id)->required();
  app.add_option("MODE", a->mode)->required();
  app.add_flag("--live", (*roles)[0]);
  app.add_flag("--psyche", (*roles)[1]);
  app.add_flag("--fresh", a->fresh);
  app.add_flag("--once", a->once);
  app.add_flag("--strict-peers", a->strict_peers);
  auto* interval = app.add_option("--interval-ms", (*raw)[0]);
  auto* timeout = app.add_option("--timeout-secs", (*raw)[1]);
  auto* session_opt = app.add_option("--session-id", *session);
  auto* format = app.add_option("--format", (*raw)[2]);
  // How long spooled messages wait for an idle host; shortened by tests.
  auto* patience = app.add_option("--spool-patience-secs", (*raw)[3])->group("");
  return [=] {
    require_id("ID", a->id);
    require_utf8("MODE", a->mode);
    // --psyche wins when both are given.
    if ((*roles)[1])
      a->role = ListenerRole::psyche;
    else if ((*roles)[0])
      a->role = ListenerRole::live;
    if (interval->count())
      a->poll_interval = std::chrono::milliseconds(parse_integer("--interval-ms", (*raw)[0], 1, INT32_MAX));
    if (timeout->count())
      a->lifetime = std::chrono::seconds(parse_duration("--timeout-secs", (*raw)[1], 0, kMaxLifetimeSecs));
    if (session_opt->count()) {
      require_utf8("--session-id", *session);
      a->session_id = *session;
    }
    if (format->count()) {
      if ((*raw)[2] != "lines" && (*raw)[2] != "jsonl")
        throw UsageError(fmt::format("--format: '{}' is not a format; give lines or jsonl", (*raw)[2]));
      // "lines" is the command-line name of OutputFormat::event; only the two accepted texts get
      // this far, so what is not jsonl is lines.
      a->format = (*raw)[2] == "jsonl" ? OutputFormat::jsonl : OutputFormat::event;
    }
    // The environment can only turn strict peers on: VESK_STRICT_PEERS=0 leaves a --strict-peers
    // flag in force.
    if (strict_peers_from_environment()) a->strict_peers = true;
    if (patience->count())
      a->spool_patience = std::chrono::seconds(parse_duration("--spool-patience-secs", (*raw)[3], 0, kMaxDurationSecs));
    return run_poll(*a);
  };
}

Runner define_send(CLI::App& app) {
  auto target = std::make_shared<std::string>(), from = std::make_shared<std::string>(),
       body = std::make_shared<std::string>();
  app.add_option("TARGET", *target)->required();
  app.add_option("BODY", *body)->required();
  app.add_option("--from", *from);
  return [=] {
    require_id("TARGET", *target);
    if (!from->empty()) require_id("--from", *from);
    require_utf8("BODY", *body);
    return run_send(*target, *from, *body);
  };
}

Runner define_alarm(CLI::App& app) {
  auto id = std::make_shared<std::string>(), message = std::make_shared<std::string>();
  auto at = std::make_shared<std::string>(), in = std::make_shared<std::string>();
  app.add_option("ID", *id)->required();
  app.add_option("MESSAGE", *message)->required();
  auto* at_opt = app.add_option("--at", *at);
  auto* in_opt = app.add_option("--in", *in);
  at_opt->excludes(in_opt);
  return [=] {
    require_id("ID", *id);
    require_utf8("MESSAGE", *message);
    int64_t epoch;
    if (at_opt->count()) {
      epoch = parse_integer("--at", *at, 0, kMaxEpoch);
    } else if (in_opt->count()) {
      int64_t now = now_secs();
      // The upper bound is what is left until kMaxEpoch, so the sum can neither pass it nor
      // overflow. With now at 1700000000, a delay of 90 seconds gives 1700000090.
      epoch = now + parse_duration("--in", *in, 0, kMaxEpoch - now);
    } else {
      throw UsageError("give the time with --at EPOCH or --in DURATION");
    }
    return run_alarm(*id, epoch, *message);
  };
}

Runner define_alarms(CLI::App& app) {
  auto id = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  auto cancel = std::make_shared<std::string>(), message = std::make_shared<std::string>();
  app.add_option("ID", *id)->required();
  auto* json_flag = app.add_flag("--json", *json);
  auto* cancel_opt = app.add_option("--cancel", *cancel);
  auto* message_opt = app.add_option("--message", *message);
  json_flag->excludes(cancel_opt);
  return [=] {
    require_id("ID", *id);
    // Without this check a --message alone would be dropped silently and the list shown as if no
    // filter had been asked for.
    if (message_opt->count() && !cancel_opt->count()) throw UsageError("--message only narrows --cancel EPOCH");
    if (!cancel_opt->count()) return show_alarms(*id, *json);
    int64_t epoch = parse_integer("--cancel", *cancel, 0, kMaxEpoch);
    // None matches every message at the epoch, while an empty --message matches only alarms with
    // an empty text; hence the test of count() rather than of emptiness.
    std::optional<std::string> only;
    if (message_opt->count()) {
      require_utf8("--message", *message);
      only = *message;
    }
    return run_cancel(*id, epoch, only);
  };
}

Runner define_agents(CLI::App& app) {
  auto json = std::make_shared<bool>(false);
  app.add_flag("--json", *json);
  return [=] { return show_agents(*json); };
}

Runner define_spool(CLI::App& app) {
  auto id = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false), count = std::make_shared<bool>(false);
  app.add_option("ID", *id)->required();
  auto* j = app.add_flag("--json", *json);
  app.add_flag("--count", *count)->excludes(j);
  return [=] {
    require_id("ID", *id);
    return show_spool(*id, *json, *count);
  };
}

Runner define_stop(CLI::App& app) {
  auto a = std::make_shared<StopArgs>();
  auto no_wait = std::make_shared<bool>(false);
  auto timeout = std::make_shared<std::string>();
  app.add_option("ID", a->id)->required();
  auto* nw = app.add_flag("--no-wait", *no_wait);
  app.add_option("--timeout", *timeout)->excludes(nw);
  return [=] {
    require_id("ID", a->id);
    a->wait = !*no_wait;
    // Left out or empty, the timeout keeps the default of StopArgs; otherwise it lies between 1
    // second and 86400, one day.
    if (!timeout->empty()) a->timeout = std::chrono::seconds(parse_duration("--timeout", *timeout, 1, 86400));
    return run_stop(*a);
  };
}

Runner define_marker(CLI::App& app, bool idle) {
  auto id = std::make_shared<std::string>();
  app.add_option("ID", *id)->required();
  return [=] {
    require_id("ID", *id);
    return run_set_idle(*id, idle);
  };
}

Runner define_relay(CLI::App& app) {
  auto url = std::make_shared<std::string>(), node = std::make_shared<std::string>(),
       password_file = std::make_shared<std::string>();
  auto* url_opt = app.add_option("--redis", *url);
  auto* node_opt = app.add_option("--node", *node);
  auto* file_opt = app.add_option("--password-file", *password_file);
  return [=] {
    // Asked before any setting is looked at, since no option or variable could make the relay run
    // in such a build.
    if (!relay::built()) {
      write_stderr(
          "vesk relay: the relay is not in this build (it needs hiredis, which the Windows build "
          "does not carry); run the relay on Linux\n");
      return relay::kExitNotBuilt;
    }
    // An option given on the command line wins even when it is empty: --node "" goes on to
    // require_id instead of falling back to VESK_NODE.
    auto given = [](CLI::Option* o, const std::string& v) { return o->count() ? std::optional(v) : std::nullopt; };
    // The user unit runs a plain `vesk relay` with the lines of its settings
    // file in the environment: VESK_NODE and VESK_PASSWORD_FILE stand for the
    // options, as VESK_REDIS_URL does for --redis; an empty one is not set.
    auto from_env = [](const char* name) -> std::optional<std::string> {
      auto v = platform::env_var(name);
      return v && !v->empty() ? v : std::nullopt;
    };
    std::optional<std::string> node_name = given(node_opt, *node), file_name = given(file_opt, *password_file);
    if (!node_name) node_name = from_env("VESK_NODE");
    if (!file_name) file_name = from_env("VESK_PASSWORD_FILE");
    if (url_opt->count()) require_utf8("--redis", *url);
    // The label follows the source of the value, so an error names the option or the variable that
    // has to be corrected.
    if (node_name) require_id(node_opt->count() ? "--node" : "VESK_NODE", *node_name);
    if (file_name) require_utf8(file_opt->count() ? "--password-file" : "VESK_PASSWORD_FILE", *file_name);
    if (!url_opt->count() && !from_env("VESK_REDIS_URL")) {
      // Where the user unit (%E/vesk/relay.env) reads these settings from.
      std::string settings = "~/.config/vesk/relay.env";
      // XDG_CONFIG_HOME counts only as an absolute path, as in the XDG base directory rules; a
      // relative one falls through to HOME, and with neither the "~" text stays. The path only
      // serves the message: no file is read here.
      if (auto config = from_env("XDG_CONFIG_HOME"); config && platform::path_from_utf8(*config).is_absolute())
        settings = *config + "/vesk/relay.env";
      else if (auto home = from_env("HOME"))
        settings = *home + "/.config/vesk/relay.env";
      throw UsageError(fmt::format(
          "give the Redis address with --redis URL or VESK_REDIS_URL (the user unit vesk-relay.service reads "
          "VESK_REDIS_URL, VESK_NODE and VESK_PASSWORD_FILE from {})",
          escape_controls(settings)));
    }
    std::optional<fs::path> file;
    if (file_name) file = platform::path_from_utf8(*file_name);
    // A URL from the environment is not passed on: the first argument is then none, while the node
    // and the file are already merged with their variables.
    auto settings = relay::resolve_settings(given(url_opt, *url), node_name, file);
    if (!settings) throw UsageError(settings.error().text);
    return relay::run_relay(*settings);
  };
}

Runner define_mcp(CLI::App& app) {
  auto id = std::make_shared<std::string>();
  auto* id_opt = app.add_option("--id", *id);
  return [=] {
    // An option given empty is still checked and does not fall back to VESK_ID. With neither set,
    // run_server gets an empty id.
    if (id_opt->count()) {
      require_id("--id", *id);
    } else if (auto env = platform::env_var("VESK_ID"); env && !env->empty()) {
      require_id("VESK_ID", *env);
      *id = *env;
    }
    return mcp::run_server(*id);
  };
}

Runner define_hook(CLI::App& app) {
  auto event = std::make_shared<std::string>();
  app.add_option("EVENT", *event)->required();
  return [=] { return run_hook(*event); };
}

Runner define_help(CLI::App& app) {
  auto topic = std::make_shared<std::string>();
  app.add_option("COMMAND", *topic);
  return [=] {
    if (topic->empty()) {
      write_stdout(overview_help());
      return 0;
    }
    const CommandInfo* c = find_command(*topic);
    if (!c) throw UsageError(fmt::format("there is no command '{}'", *topic));
    write_stdout(command_help(*c));
    return 0;
  };
}

// The name comes from the command table, and the last line stands for help. A command added to the
// table without a line here would silently get the parser of help.
Runner define(std::string_view name, CLI::App& app) {
  if (name == "poll") return define_poll(app);
  if (name == "send") return define_send(app);
  if (name == "alarm") return define_alarm(app);
  if (name == "alarms") return define_alarms(app);
  if (name == "agents") return define_agents(app);
  if (name == "spool") return define_spool(app);
  if (name == "stop") return define_stop(app);
  if (name == "idle") return define_marker(app, true);
  if (name == "busy") return define_marker(app, false);
  if (name == "relay") return define_relay(app);
  if (name == "mcp") return define_mcp(app);
  if (name == "hook") return define_hook(app);
  return define_help(app);
}

// The positional texts of a command that may start with "-" and so need "--".
std::string_view dash_texts(std::string_view name) {
  if (name == "send") return "BODY";
  if (name == "alarm") return "MESSAGE";
  return "";
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.emplace_back(c.name);
  return names;
}

// Looks at the raw arguments before a parser exists, so help works even when required arguments
// are missing. After "--" everything is text: "send bob -- --help" sends "--help", while "send bob
// --help" prints the help.
bool asks_for_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

int run_command(const CommandInfo& c, const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    write_stdout(command_help(c));
    return 0;
  }
  CLI::App app{"", fmt::format("vesk {}", c.name)};
  // Called without a name, this removes CLI11's own help option; asks_for_help has already dealt
  // with those arguments.
  app.set_help_flag();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last wins
  // Options take the defaults at the moment they are added, so the policy above has to be set
  // first.
  Runner run = define(c.name, app);
  check_options(app, args, dash_texts(c.name));
  // CLI11 takes the arguments of a vector from its back, so the first one must stand last: a, b, c
  // is passed as c, b, a.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // ExtrasError is itself a ParseError, so its handler has to stand first, or the list of
    // leftover arguments would not be built.
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    std::vector<std::string> extra = app.remaining();
    throw UsageError(fmt::format("unexpected argument{} {}", extra.size() == 1 ? "" : "s",
                                 fmt::join(extra.begin(), extra.end(), " ")));
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  return run();
}

// Outlives the exception: dispatch fills it in before the command runs, and run_cli reads it in
// its handlers to put the command's name before the message.
struct UsageContext {
  std::string command;  // empty before a command is known
};

int dispatch(const std::vector<std::string>& args, UsageContext& ctx) {
  if (args.empty()) throw UsageError("a command is required");
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    write_stdout(overview_help());
    return 0;
  }
  if (first == "--version") {
    write_stdout(fmt::format("vesk {}\n", kVersion));
    return 0;
  }
  const CommandInfo* c = find_command(first);
  if (!c) {
    std::string text = first.starts_with("-") ? fmt::format("unknown option '{}'", first)
                                               : fmt::format("'{}' is not a vesk command", first);
    auto names = command_names();
    names.push_back("--version");
    names.push_back("--help");
    if (auto near = closest(first, names)) text += fmt::format(" (did you mean {}?)", *near);
    throw UsageError(text);
  }
  // Set before the command's arguments are parsed, so that their errors name it; earlier errors
  // are reported under plain "vesk".
  ctx.command = c->name;
  return run_command(*c, std::vector<std::string>(args.begin() + 1, args.end()));
}

// The fatal text, and which setting chose the directory it names.
void report_fatal(const Fatal& e) {
  write_stderr(fmt::format("{}\n", e.what()), Priority::err);
  try {
    // Finding the home directory can fail with Fatal too. It must not escape from here: this runs
    // inside a handler of run_cli, whose sibling handlers do not catch what a handler throws.
    // Hence the shorter advice below.
    std::string home = path_text(home_path());
    if (home_from_trov_home())
      write_stderr(
          fmt::format("vesk: the state directory is TROV_HOME={}; set TROV_HOME to a directory you can write\n", home),
          Priority::err);
    else
      write_stderr(
          fmt::format("vesk: the state directory is {} (TROV_HOME is not set); set TROV_HOME to a directory you can "
                      "write\n",
                      home),
          Priority::err);
  } catch (const Fatal&) {
    write_stderr("vesk: set TROV_HOME to the directory vesk keeps its state in\n", Priority::err);
  }
}

}  // namespace

int run_cli(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  UsageContext ctx;
  try {
    return dispatch(args, ctx);
  } catch (const UsageError& e) {
    write_stderr(
        fmt::format("vesk{}{}: {}\n{}", ctx.command.empty() ? "" : " ", ctx.command, e.what(), usage_hint(ctx.command)),
        Priority::err);
    return kExitUsage;
  } catch (const InvalidId& e) {
    // An invalid id gets its message without the usage hint, but the same exit status as a usage
    // error.
    write_stderr(fmt::format("vesk{}{}: {}\n", ctx.command.empty() ? "" : " ", ctx.command, e.what()), Priority::err);
    return kExitUsage;
  } catch (const Fatal& e) {
    report_fatal(e);
    return kExitFatal;
  }
}

}  // namespace vesk
