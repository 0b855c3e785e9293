// Start-up: the perch lock (one listener per id), the perch and its record,
// the delivery of what was stored while no listener ran, the endpoint, the
// alarms already due and the watch; then the loop.
#include <fmt/format.h>

#include <set>

#include "base/clock.h"
#include "base/version.h"
#include "console/console.h"
#include "console/warnings.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "listener/state.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "storage/registry/registry.h"
#include "storage/veskery/history.h"
#include "storage/veskery/info.h"
#include "storage/veskery/perch.h"
#include "storage/veskery/perch_lock.h"
#include "storage/veskery/plugin.h"

namespace vesk {

namespace listener {

namespace {

// The directories the loop's checks look into, and which entries matter.
std::vector<WatchSpot> watch_spots(const PerchPaths& p, const std::vector<std::pair<std::string, fs::path>>& drop_files,
                                   const std::optional<fs::path>& plugin_registry) {
  auto name = [](const fs::path& p) { return platform::path_to_utf8(p.filename()); };
  std::vector<WatchSpot> spots;
  WatchSpot perch{p.dir, {{name(p.ready), kCheckReady}, {name(p.stop), kCheckStop}}};
  // The idle marker and the spool: another process's commit writes the
  // database or its log, and every store touches .has-messages.
  for (const fs::path& file : {p.idle_marker, p.has_messages}) perch.entries.emplace_back(name(file), kCheckIdle);
  for (const char* suffix : {"", "-wal", "-journal"}) perch.entries.emplace_back(name(p.spool) + suffix, kCheckIdle);
  // In WAL mode every commit writes the log (a rollback journal comes and
  // goes with each transaction).
  perch.written.push_back(name(p.spool) + "-wal");
  spots.push_back(std::move(perch));
  // Replaced by rename: the directory reports the new entry. Polling stats
  // the file itself rather than the folder every listener's pulse file is in.
  spots.push_back({p.pulse.parent_path(), {{name(p.pulse), kCheckPulse}}, {name(p.pulse)}});
  if (!drop_files.empty()) {
    WatchSpot drops{drop_files.front().second.parent_path(), {}};
    for (const auto& [kind, file] : drop_files) drops.entries.emplace_back(name(file), kCheckDrops);
    spots.push_back(std::move(drops));
  }
  if (plugin_registry) {
    std::string registry = name(*plugin_registry);
    spots.push_back({plugin_registry->parent_path(), {{registry, kCheckHandoff}}, {registry}});
  }
  return spots;
}

ListenerState choose_state(ListenerRole role, const fs::path& info) {
  if (role == ListenerRole::psyche) return ListenerState::psyche;
  if (role == ListenerRole::live) return ListenerState::live;
  // A running live listener keeps its state across restarts.
  if (auto text = platform::read_file(info)) {
    auto old = parse_info(*text);
    if (old && old->state == ListenerState::live) return ListenerState::live;
  }
  return ListenerState::listener;
}

void init_perch(const PerchPaths& paths) {
  if (auto s = platform::create_dirs(paths.inbox); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  platform::remove_file(paths.ready);
  clear_inbox(paths.dir);
  if (auto s = platform::write_file(paths.ready, ""); !s) throw Fatal("Failed to create ready file", s.error().text);
  print_status(kMarkOk, fmt::format("READY:{} (trov v{})", paths.id, kVersion));
}

// Sender names come from the wire as any peer wrote them; their control
// characters are shown as "&#N;", as in the EVENT records, so none reaches
// standard error raw.
std::string senders_text(const std::vector<SpoolRow>& rows) {
  std::set<std::string> senders;  // ascending byte order
  for (const auto& r : rows)
    if (!r.message.sender.empty()) senders.insert(escape_controls(r.message.sender));
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

// The pid shown in the DUPLICATE line when the perch lock is held: the one
// the info file records, else the registry's; 0 when neither names another
// process.
uint32_t lock_holder_pid(const PerchPaths& paths, uint32_t own) {
  if (auto pid = read_info_pid(paths.dir); pid && *pid != own) return *pid;
  if (auto pid = lookup_pid(paths.id, paths.veskery); pid && *pid != own) return *pid;
  return 0;
}

// How long a start waits for a reader's instant to end; an instant is one
// spool read or mark, milliseconds, seconds only on a machine under load.
constexpr std::chrono::milliseconds kReaderInstantPatience{5000};

std::optional<platform::FileLock> refuse_duplicate(const std::string& id, uint32_t other) {
  warn<Warning::duplicate>(id, other);
  return std::nullopt;
}

// One listener per id. The perch lock is taken before anything else touches
// the perch and held until the listener's run ends; a listener of this build
// holds it, so a second start finds it held whatever the info file says. A
// listener of an older build holds no lock: for it the info file's live pid
// still refuses the start, except for a fresh start or a hand-over child,
// which take the id over. A reader (`vesk mcp`) holds the lock only for an
// instant, which the start waits out (perch_lock.h). None: the start is
// refused.
std::optional<platform::FileLock> take_perch_lock(const ListenerOptions& options, const PerchPaths& paths,
                                                  uint32_t pid) {
  if (auto s = platform::create_dirs(paths.dir); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  auto lock = lock_perch_for_listener(paths.dir, kReaderInstantPatience);
  if (!lock) throw Fatal("Failed to lock the perch", lock.error().text);
  if (!lock->held()) return refuse_duplicate(paths.id, lock_holder_pid(paths, pid));
  if (!options.fresh && !env_set("VESK_HANDOFF_CHILD"))
    if (auto other = active_listener_pid(paths.dir, pid)) return refuse_duplicate(paths.id, *other);
  return std::move(*lock);
}

// The record of this run in the info file, and the project history.
void record_run(const ListenerOptions& options, const PerchPaths& paths, uint32_t pid) {
  auto session_id = options.session_id;
  if (!session_id) session_id = platform::env_var("VESK_SESSION_ID");
  if (!session_id) session_id = new_session_id();
  InfoJson info;
  info.vesk_id = paths.id;
  info.started = local_timestamp();
  info.mode = options.mode;
  info.pid = PidValue{pid};
  info.session_id = *session_id;
  info.state = choose_state(options.role, paths.info);
  info.parent_pid = find_host_pid();
  auto cwd = platform::current_dir();
  if (info.state == ListenerState::live && cwd) info.cwd = path_text(*cwd);
  write_info(paths.info, info);
  update_project_history_at(paths.info, project_names(), git_branch(cwd ? *cwd : fs::path()));
}

// Start-up delivery of what was queued while no listener ran. The info file
// is marked busy first and stays so: its pid no longer vouches for the id
// (the perch lock does), and nothing rewrites the record, so the project
// history written before stays.
std::optional<Ending> deliver_queued(HostOutput& output, const ListenerOptions& options, const PerchPaths& paths) {
  auto drain = output.begin_drain();
  if (!drain || output.pending(*drain) == 0) return std::nullopt;
  mark_info_busy(paths.info);
  output.remove_idle_marker();
  const auto& rows = drain->rows();
  if (rows.size() != 1)
    print_status(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", rows.size(), senders_text(rows)));
  switch (output.write_all(*drain)) {
    case WriteResult::host_gone: return stop_output_lost_at_start(output, paths);
    case WriteResult::not_now:  // the start-up delivery writes until the host took it all
    case WriteResult::written: break;
  }
  if (options.once) return kExitOk;
  return std::nullopt;
}

// The commune and signoff drop files of the current directory.
std::vector<std::pair<std::string, fs::path>> drop_files(const std::string& id) {
  std::vector<std::pair<std::string, fs::path>> files;
  if (auto cwd = platform::current_dir())
    for (const char* kind : {"commune", "signoff"})
      files.emplace_back(kind, *cwd / ".claude" / platform::path_from_utf8(fmt::format("{}-{}.md", id, kind)));
  return files;
}

// The endpoint is bound and published: from here on an exception takes
// its row away and marks the info file busy, as for a running listener.
Listener finish_start(const ListenerOptions& options, PerchPaths paths, platform::FileLock lock, HostOutput output,
                  LoopbackEndpoint endpoint, std::shared_ptr<std::atomic<bool>> stop_flag) {
  try {
    output.create_idle_marker();
    std::optional<Clock::time_point> run_deadline;
    if (options.lifetime)
      run_deadline = deadline_after(Clock::now(), static_cast<uint64_t>(options.lifetime->count()));
    PulseWatch pulse = startup_scan_at(paths.pulse, options.id, &output.spool(),
                                       std::min<std::chrono::nanoseconds>(kPulseLockWait, options.poll_interval));
    auto drops = drop_files(options.id);
    auto plugin_registry = plugin_registry_file();
    WakeWatch wake = open_wake_watch(watch_spots(paths, drops, plugin_registry));
    return Listener{.options = options,
                    .paths = std::move(paths),
                    .plugin_registry = std::move(plugin_registry),
                    .drop_files = std::move(drops),
                    .announced_drops = {},
                    .stop_flag = std::move(stop_flag),
                    .interrupt = platform::console_interrupt_waitable(),
                    .perch_lock = std::move(lock),
                    .endpoint = std::move(endpoint),
                    .intake = {},
                    .output = std::move(output),
                    .pulse = std::move(pulse),
                    .run_deadline = run_deadline,
                    .wake = std::move(wake),
                    .wake_notified = false};
  } catch (...) {
    stop_abruptly(endpoint, paths);
    throw;
  }
}

}  // namespace

std::variant<Listener, Ending> start(const ListenerOptions& options) {
  PerchPaths paths = perch_paths(options.id);
  const uint32_t pid = platform::current_pid();
  auto lock = take_perch_lock(options, paths, pid);
  if (!lock) return Ending{kExitFailure};
  // A spool that cannot be opened is tried again on its own back-off.
  HostOutput output(paths.idle_marker, options.id, options.format, options.role == ListenerRole::psyche,
                    KeptSpool(paths.veskery, options.id), options.spool_patience);
  if (options.fresh || !platform::exists(paths.ready)) init_perch(paths);
  record_run(options, paths, pid);

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(stop_flag);
  write_status(paths.dir, options.id, pid, options.mode);

  if (auto end = deliver_queued(output, options, paths)) return *end;

  // A registry held by another process is waited for, within the start's
  // own budget; an interrupt meanwhile ends the wait.
  auto endpoint = bind_endpoint(options.id, options.poll_interval, paths.veskery, [&] { return stop_flag->load(); });
  if (!endpoint) {
    warn<Warning::bind_failed>(endpoint.error().text);
    return Ending{kExitFailure};
  }
  return finish_start(options, std::move(paths), std::move(*lock), std::move(output), std::move(*endpoint),
                  std::move(stop_flag));
}

}  // namespace listener

std::optional<int> run_listener(const ListenerOptions& options) {
  platform::init_network();
  auto started = listener::start(options);
  if (auto* end = std::get_if<listener::Ending>(&started)) return *end;
  auto& l = std::get<listener::Listener>(started);
  try {
    return listener::run_loop(l);
  } catch (...) {
    listener::stop_abruptly(l);
    throw;
  }
}

}  // namespace vesk
