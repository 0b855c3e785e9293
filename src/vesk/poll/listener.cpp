#include "vesk/poll/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <vector>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/text.h"
#include "common/base/version.h"
#include "common/spool/spool.h"
#include "common/veskery/history.h"
#include "common/veskery/info.h"
#include "common/veskery/layout.h"
#include "common/veskery/perch.h"
#include "common/veskery/plugin.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/process.h"
#include "vesk/new_alarm/alarms.h"
#include "vesk/poll/console.h"
#include "vesk/poll/endpoint.h"
#include "vesk/poll/event.h"
#include "vesk/poll/event_json.h"
#include "vesk/poll/handoff_child.h"
#include "vesk/poll/send.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
using Ending = std::optional<int>;  // an exit status, or none for the `once` return

constexpr uint32_t kDefaultWaitCapMs = 500;

struct Message {
  std::string sender;
  std::string body;
};

// Everything the loop keeps between iterations.
struct Listener {
  std::string id;
  bool live = false;
  bool psyche = false;
  bool once = false;
  uint64_t poll_interval_ms = 500;
  LoopSettings settings;
  fs::path veskery;
  fs::path perch;
  fs::path ready;
  fs::path info;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<LoopbackEndpoint> endpoint;
  PulseWatch pulse;
  std::optional<fs::path> cwd;
  std::set<std::string> announced_drops;
  std::optional<Clock::time_point> run_deadline;
  std::optional<Clock::time_point> spool_deadline;
};

bool env_set(const char* name) { return platform::env_var(name).has_value(); }

std::vector<Message> split_all(std::vector<std::string> texts) {
  std::vector<Message> out;
  for (const auto& t : texts) {
    auto [sender, body] = split_reply_to(t);
    out.push_back({std::move(sender), std::move(body)});
  }
  return out;
}

// ---- stops -----------------------------------------------------------------

Ending stop_terminated(Listener& l, bool remove_ready) {
  if (remove_ready) platform::remove_file(l.ready);
  if (l.endpoint) l.endpoint->deregister();
  print_status(kMarkStop, fmt::format("TERMINATED:{}", l.id));
  return kExitOk;
}

Ending stop_signoff(Listener& l) {
  print_status(kMarkStop, fmt::format("STOP:{} (signoff dropped)", l.id));
  platform::remove_file(l.ready);
  l.endpoint->deregister();
  clear_perch(l.perch);
  return kExitOk;
}

Ending stop_lifetime(Listener& l) {
  int64_t ended = now_secs();
  std::string stamp = local_timestamp();
  remove_idle_marker(l.id);
  l.endpoint->deregister_recorded();
  if (l.settings.json_lines)
    (void)write_stdout(json_pulse_trigger(ended) + "\n");
  else
    (void)write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp));
  return kExitOk;
}

Ending stop_stop_file(Listener& l) {
  platform::remove_file(l.perch / ".stop");
  return stop_terminated(l, true);
}

// After a delivery in `once` mode: unregistered, info marked busy, the
// socket closed by the release, no line.
Ending stop_once(Listener& l) {
  l.endpoint->deregister_recorded();
  l.endpoint.reset();
  return std::nullopt;
}

// Standard output is gone: nobody can take deliveries any more. Messages not
// yet written go back into the spool, and the listener ends as on a console
// interrupt, so senders fall back to the spool.
Ending stop_output_lost(Listener& l, const std::vector<Message>& unwritten) {
  for (const auto& m : unwritten) (void)enqueue_message(l.id, m.sender, m.body, l.veskery);
  return stop_terminated(l, true);
}

// ---- delivery --------------------------------------------------------------

// Writes the messages as EVENT records; on a failed write the rest are
// re-spooled and the ending is returned.
std::optional<Ending> write_messages(Listener& l, const std::vector<Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    bool written = l.settings.json_lines ? emit_json_event(l.id, m.sender, m.body)
                                         : emit_event(l.id, m.sender, m.body, l.psyche);
    if (!written)
      return stop_output_lost(l, std::vector<Message>(messages.begin() + static_cast<long>(i), messages.end()));
  }
  return std::nullopt;
}

// The delivery of loop steps 4, 11 and 13: the idle marker is removed before
// writing and restored afterwards unless `once` ends the listener.
std::optional<Ending> deliver(Listener& l, const std::vector<Message>& messages) {
  remove_idle_marker(l.id);
  if (auto end = write_messages(l, messages)) return end;
  if (l.once) return stop_once(l);
  create_idle_marker(l.id);
  return std::nullopt;
}

// ---- hand-over -------------------------------------------------------------

platform::EnvPairs child_environment() {
  auto is_ours = [](const std::string& name) {
    auto upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "TROV_TRAMPOLINE_GUARD" || upper == "VESK_HANDOFF_CHILD";
  };
  platform::EnvPairs env;
  for (auto& pair : platform::environment())
    if (!is_ours(pair.first)) env.push_back(std::move(pair));
  env.emplace_back("VESK_HANDOFF_CHILD", "1");
  env.emplace_back("TROV_TRAMPOLINE_GUARD", "1");
  return env;
}

Ending hand_over(Listener& l, fs::path target) {
  if (env_set("VESK_UNDER_WRAPPER")) {
    write_stderr(fmt::format("HANDOFF_DEFER:{}\n", l.id));
    l.endpoint->close_quietly();  // the wrapper decides; the registry row stays
    return kExitDeferred;
  }
  if (env_set("VESK_HANDOFF_CHILD")) {
    l.endpoint->deregister();
    platform::remove_file(l.ready);
    write_stderr(fmt::format("HANDOFF_BUBBLE:{}\n", l.id));
    return kExitBubble;
  }
  std::vector<std::string> args{"poll", l.id, "listen"};
  if (l.psyche)
    args.push_back("--psyche");
  else if (l.live)
    args.push_back("--live");
  while (true) {
    print_status(kMarkOk, fmt::format("HANDOFF:{} target={}", l.id, target.string()));
    l.endpoint->deregister();
    platform::remove_file(l.ready);
    auto status = spawn_and_wait(target, args, child_environment());
    if (!status) {
      print_warning(fmt::format("HANDOFF_FAILED:{} {}", l.id, status.error().text));
      return kExitFailure;
    }
    if (*status != kExitBubble) return *status;
    auto next = handoff_target();
    if (!next) {
      print_warning(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", l.id));
      return kExitBubble;
    }
    print_status(kMarkOk, fmt::format("HANDOFF_RESPAWN:{} next={}", l.id, next->string()));
    target = *next;
  }
}

// ---- loop steps ------------------------------------------------------------

std::optional<Ending> scan_drop_files(Listener& l) {
  if (!l.cwd) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> found;  // kind, path text
  for (const char* kind : {"commune", "signoff"}) {
    fs::path p = *l.cwd / ".claude" / fmt::format("{}-{}.md", l.id, kind);
    if (!platform::exists(p)) continue;
    auto resolved = platform::canonical(p);
    found.emplace_back(kind, path_text(resolved ? *resolved : p));
  }
  std::erase_if(l.announced_drops, [&](const std::string& text) {
    return std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == text; });
  });
  std::vector<std::pair<std::string, std::string>> fresh;
  for (const auto& f : found)
    if (l.announced_drops.insert(f.second).second) fresh.push_back(f);
  for (const auto& [kind, text] : fresh) {
    std::string record = fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                                     escape_attribute(kind), escape_attribute(text), escape_attribute(l.id));
    send_to_agent(fmt::format("{}-psyche", l.id), l.id, record);
    if (kind == "signoff") return stop_signoff(l);
  }
  return std::nullopt;
}

std::optional<Ending> spool_patience(Listener& l) {
  if (!l.spool_deadline) return std::nullopt;
  if (idle_marker_exists(l.id)) {
    l.spool_deadline.reset();
    return std::nullopt;
  }
  auto count = count_pending(l.id, l.veskery);
  if (count && *count == 0) {
    l.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *l.spool_deadline) return std::nullopt;
  l.spool_deadline.reset();
  print_status(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", l.id));
  auto texts = take_undelivered(l.id, l.veskery);
  if (texts) return deliver(l, split_all(std::move(*texts)));
  if (l.once) {
    remove_idle_marker(l.id);
    return stop_once(l);
  }
  return std::nullopt;
}

// Milliseconds to wait: up to the poll interval, shortened by the next
// future alarm, capped by the endpoint's wait cap.
int wait_millis(Listener& l) {
  auto now = Clock::now();
  auto deadline = now + std::chrono::milliseconds(l.poll_interval_ms);
  std::optional<int64_t> next = next_due_epoch(l.pulse.cache);
  if (next) {
    int64_t d = std::max<int64_t>(0, *next - now_secs());
    if (now + std::chrono::seconds(d) < deadline) deadline = now + std::chrono::seconds(d);
  }
  if (trace_enabled())
    write_stderr(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", render_opt(next), render_instant(now)));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  left = std::clamp<int64_t>(left, 0, INT_MAX);
  uint32_t cap = l.endpoint->poll_interval_ms().value_or(kDefaultWaitCapMs);
  return static_cast<int>(std::min<int64_t>(left, cap));
}

std::optional<Ending> intake(Listener& l) {
  auto text = receive_one(*l.endpoint);
  if (!text) return std::nullopt;
  auto [sender, body] = split_reply_to(*text);
  if (idle_marker_exists(l.id)) {
    auto queued = take_undelivered(l.id, l.veskery);
    std::vector<Message> messages = queued ? split_all(std::move(*queued)) : std::vector<Message>{};
    messages.push_back({std::move(sender), std::move(body)});
    return deliver(l, messages);
  }
  (void)enqueue_message(l.id, sender, body, l.veskery);
  if (!l.spool_deadline) l.spool_deadline = Clock::now() + l.settings.spool_patience;
  return std::nullopt;
}

std::optional<Ending> deliver_when_idle(Listener& l) {
  if (!idle_marker_exists(l.id)) return std::nullopt;
  auto texts = take_undelivered(l.id, l.veskery);
  if (!texts) return std::nullopt;
  l.spool_deadline.reset();
  if (texts->empty()) return std::nullopt;
  return deliver(l, split_all(std::move(*texts)));
}

Ending run_loop(Listener& l) {
  while (true) {
    check_pulse_change(l.pulse);
    if (auto end = scan_drop_files(l)) return *end;
    if (l.run_deadline && Clock::now() >= *l.run_deadline) return stop_lifetime(l);
    if (auto end = spool_patience(l)) return *end;
    if (l.stop_flag->load()) return stop_terminated(l, true);
    if (!platform::exists(l.ready)) return stop_terminated(l, false);
    if (platform::exists(l.perch / ".stop")) return stop_stop_file(l);
    if (auto target = handoff_target()) return hand_over(l, *target);
    int wait_ms = wait_millis(l);
    if (platform::wait_readable(l.endpoint->socket(), wait_ms)) {
      if (auto end = intake(l)) return *end;
    }
    if (trace_enabled())
      write_stderr(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", l.pulse.cache.size()));
    drain_step(l.pulse, l.id);
    if (auto end = deliver_when_idle(l)) return *end;
  }
}

// ---- start-up --------------------------------------------------------------

ListenerState choose_state(bool live, bool psyche, const fs::path& info) {
  if (psyche) return ListenerState::psyche;
  if (live) return ListenerState::live;
  // A running live listener keeps its state across restarts.
  if (auto text = platform::read_file(info)) {
    auto old = parse_info(*text);
    if (old && old->state == ListenerState::live) return ListenerState::live;
  }
  return ListenerState::listener;
}

void init_perch(const Listener& l) {
  if (auto s = platform::create_dirs(l.perch / "inbox"); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  platform::remove_file(l.ready);
  clear_inbox(l.perch);
  if (auto s = platform::write_file(l.ready, ""); !s) throw Fatal("Failed to create ready file", s.error().text);
  print_status(kMarkOk, fmt::format("READY:{} (trov v{})", l.id, kVersion));
}

std::string senders_text(const std::vector<DrainedMessage>& messages) {
  std::set<std::string> senders;  // ascending byte order
  for (const auto& m : messages)
    if (!m.from_id.empty()) senders.insert(m.from_id);
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

}  // namespace

std::optional<int> run_listener(const std::string& id, const std::string& mode, bool fresh, bool live, bool psyche,
                                uint64_t poll_interval_ms, std::optional<std::string> session_id,
                                std::optional<uint64_t> timeout_secs, bool once, const LoopSettings& settings) {
  platform::init_network();
  Listener l;
  l.id = id;
  l.live = live;
  l.psyche = psyche;
  l.once = once;
  l.poll_interval_ms = poll_interval_ms;
  l.settings = settings;
  l.veskery = veskery_dir();
  l.perch = perch_in(l.veskery, id);
  l.ready = l.perch / "ready";
  l.info = l.perch / "info.json";
  const uint32_t pid = platform::current_pid();

  if (!fresh && platform::exists(l.info) && !env_set("VESK_HANDOFF_CHILD")) {
    if (auto other = active_listener_pid(l.perch, pid)) {
      print_warning(fmt::format("DUPLICATE:{} already has an active listener (pid {})", id, *other));
      return kExitFailure;
    }
  }
  if (fresh || !platform::exists(l.ready)) init_perch(l);

  if (!session_id) session_id = platform::env_var("VESK_SESSION_ID");
  if (!session_id) session_id = new_session_id();
  InfoJson info;
  info.vesk_id = id;
  info.started = local_timestamp();
  info.mode = mode;
  info.pid = PidValue{pid};
  info.session_id = *session_id;
  info.state = choose_state(live, psyche, l.info);
  info.parent_pid = find_host_pid();
  auto cwd = platform::current_dir();
  if (info.state == ListenerState::live && cwd) info.cwd = path_text(*cwd);
  write_info(l.info, info);
  update_project_history(id, project_names(), git_branch(cwd ? *cwd : fs::path()));

  l.stop_flag = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(l.stop_flag);
  write_status(l.perch, id, pid, mode);

  if (auto queued = take_undelivered_with_times(id, l.veskery); queued && !queued->empty()) {
    mark_info_busy(l.info);
    remove_idle_marker(id);
    if (queued->size() != 1)
      print_status(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", queued->size(), senders_text(*queued)));
    std::vector<Message> messages;
    for (auto& m : *queued) messages.push_back({std::move(m.from_id), std::move(m.body)});
    if (auto end = write_messages(l, messages)) return *end;
    if (once) return kExitOk;
  }

  auto endpoint = bind_endpoint(id, std::chrono::milliseconds(poll_interval_ms));
  if (!endpoint) {
    print_warning(fmt::format("Failed to bind: {}", endpoint.error().text));
    return kExitFailure;
  }
  l.endpoint.emplace(std::move(*endpoint));
  create_idle_marker(id);
  if (timeout_secs) l.run_deadline = Clock::now() + std::chrono::seconds(*timeout_secs);
  l.pulse = startup_scan(id);
  l.cwd = platform::current_dir();
  return run_loop(l);
}

}  // namespace vesk
