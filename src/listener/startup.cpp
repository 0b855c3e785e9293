// Start-up: the perch lock (one listener per id), the perch and its record,
// the delivery of what was stored while no listener ran, the endpoint, the
// alarms already due and the watch; then the loop.
#include <fmt/format.h>

#include <set>

#include "base/clock.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "base/version.h"
#include "storage/registry/registry.h"
#include "storage/veskery/history.h"
#include "storage/veskery/info.h"
#include "storage/veskery/perch.h"
#include "storage/veskery/perch_lock.h"
#include "storage/veskery/plugin.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "console/console.h"
#include "listener/state.h"

namespace vesk {

namespace listener {

namespace {

// The directories the loop's checks look into, and which entries matter.
std::vector<WatchSpot> watch_spots(const Listener& l) {
  auto name = [](const fs::path& p) { return platform::path_to_utf8(p.filename()); };
  const PerchPaths& p = l.paths;
  std::vector<WatchSpot> spots;
  WatchSpot perch{p.dir, {{name(p.ready), kCheckReady}, {name(p.stop), kCheckStop}}};
  // The idle marker and the spool: another process's commit writes the
  // database or its log, and every store touches .has-messages.
  for (const fs::path& file : {p.idle_marker, p.has_messages}) perch.entries.emplace_back(name(file), kCheckIdle);
  for (const char* suffix : {"", "-wal", "-journal"}) perch.entries.emplace_back(name(p.spool) + suffix, kCheckIdle);
  spots.push_back(std::move(perch));
  // Replaced by rename: the directory reports the new entry.
  spots.push_back({p.pulse.parent_path(), {{name(p.pulse), kCheckPulse}}});
  if (!l.drop_files.empty()) {
    WatchSpot drops{l.drop_files.front().second.parent_path(), {}};
    for (const auto& [kind, file] : l.drop_files) drops.entries.emplace_back(name(file), kCheckDrops);
    spots.push_back(std::move(drops));
  }
  if (l.plugin_registry)
    spots.push_back({l.plugin_registry->parent_path(), {{name(*l.plugin_registry), kCheckHandoff}}});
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

void init_perch(const Listener& l) {
  if (auto s = platform::create_dirs(l.paths.inbox); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  platform::remove_file(l.paths.ready);
  clear_inbox(l.paths.dir);
  if (auto s = platform::write_file(l.paths.ready, ""); !s) throw Fatal("Failed to create ready file", s.error().text);
  print_status(kMarkOk, fmt::format("READY:{} (trov v{})", l.id(), kVersion));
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
uint32_t lock_holder_pid(const Listener& l, uint32_t own) {
  if (auto pid = read_info_pid(l.paths.dir); pid && *pid != own) return *pid;
  if (auto pid = lookup_pid(l.id(), l.paths.veskery); pid && *pid != own) return *pid;
  return 0;
}

// How long a start waits for a reader's instant to end; an instant is one
// spool read or mark, milliseconds, seconds only on a machine under load.
constexpr std::chrono::milliseconds kReaderInstantPatience{5000};

bool refuse_duplicate(const Listener& l, uint32_t other) {
  print_warning(fmt::format("DUPLICATE:{} already has an active listener (pid {})", l.id(), other));
  return false;
}

// One listener per id. The perch lock is taken before anything else touches
// the perch and held until the listener's run ends; a listener of this build
// holds it, so a second start finds it held whatever the info file says. A
// listener of an older build holds no lock: for it the info file's live pid
// still refuses the start, except for a fresh start or a hand-over child,
// which take the id over. A reader (`vesk mcp`) holds the lock only for an
// instant, which the start waits out (perch_lock.h).
bool take_perch_lock(Listener& l, uint32_t pid) {
  if (auto s = platform::create_dirs(l.paths.dir); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  auto lock = lock_perch_for_listener(l.paths.dir, kReaderInstantPatience);
  if (!lock) throw Fatal("Failed to lock the perch", lock.error().text);
  if (!lock->held()) return refuse_duplicate(l, lock_holder_pid(l, pid));
  if (!l.options.fresh && !env_set("VESK_HANDOFF_CHILD"))
    if (auto other = active_listener_pid(l.paths.dir, pid)) return refuse_duplicate(l, *other);
  l.perch_lock = std::move(*lock);
  return true;
}

// The record of this run in the info file, and the project history.
void record_run(const Listener& l, uint32_t pid) {
  auto session_id = l.options.session_id;
  if (!session_id) session_id = platform::env_var("VESK_SESSION_ID");
  if (!session_id) session_id = new_session_id();
  InfoJson info;
  info.vesk_id = l.id();
  info.started = local_timestamp();
  info.mode = l.options.mode;
  info.pid = PidValue{pid};
  info.session_id = *session_id;
  info.state = choose_state(l.options.role, l.paths.info);
  info.parent_pid = find_host_pid();
  auto cwd = platform::current_dir();
  if (info.state == ListenerState::live && cwd) info.cwd = path_text(*cwd);
  write_info(l.paths.info, info);
  update_project_history_at(l.paths.info, project_names(), git_branch(cwd ? *cwd : fs::path()));
}

// Start-up delivery of what was queued while no listener ran. The info file
// is marked busy first and stays so: its pid no longer vouches for the id
// (the perch lock does), and nothing rewrites the record, so the project
// history written before stays.
std::optional<Ending> deliver_queued(Listener& l) {
  auto drain = l.spool->begin_drain();
  if (!drain || l.output.pending(*drain) == 0) return std::nullopt;
  mark_info_busy(l.paths.info);
  l.output.remove_idle_marker();
  const auto& rows = drain->rows();
  if (rows.size() != 1)
    print_status(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", rows.size(), senders_text(rows)));
  if (l.output.write_all(*drain) == WriteResult::host_gone) return stop_output_lost(l, {});
  if (l.options.once) return kExitOk;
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

Ending run(Listener& l) {
  const uint32_t pid = platform::current_pid();
  if (!take_perch_lock(l, pid)) return kExitFailure;
  // A spool that cannot be opened is tried again on its own back-off.
  l.spool.emplace(l.paths.veskery, l.id());
  if (l.options.fresh || !platform::exists(l.paths.ready)) init_perch(l);
  record_run(l, pid);

  l.stop_flag = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(l.stop_flag);
  l.interrupt = platform::console_interrupt_waitable();
  write_status(l.paths.dir, l.id(), pid, l.options.mode);

  if (auto end = deliver_queued(l)) return *end;

  auto endpoint = bind_endpoint(l.id(), l.options.poll_interval, l.paths.veskery);
  if (!endpoint) {
    print_warning(fmt::format("Failed to bind: {}", endpoint.error().text));
    return kExitFailure;
  }
  l.endpoint.emplace(std::move(*endpoint));
  l.output.create_idle_marker();
  if (l.options.lifetime) l.run_deadline = deadline_after(Clock::now(), static_cast<uint64_t>(l.options.lifetime->count()));
  l.pulse = startup_scan_at(l.paths.pulse, l.id(), &*l.spool,
                            std::min<std::chrono::nanoseconds>(kPulseLockWait, l.options.poll_interval));
  l.drop_files = drop_files(l.id());
  l.wake = open_wake_watch(watch_spots(l));
  return run_loop(l);
}

}  // namespace

}  // namespace listener

std::optional<int> run_listener(const ListenerOptions& options) {
  platform::init_network();
  listener::Listener l;
  l.options = options;
  l.paths = perch_paths(options.id);
  l.output = listener::HostOutput(l.paths.idle_marker, options.id, options.format,
                                  options.role == ListenerRole::psyche);
  l.plugin_registry = plugin_registry_file();
  try {
    return listener::run(l);
  } catch (...) {
    listener::stop_abruptly(l);
    throw;
  }
}

}  // namespace vesk
