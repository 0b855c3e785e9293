#include "cli/hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "console/console.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "ops/handover.h"
#include "ops/host_session.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "storage/registry/presence.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch.h"
#include "storage/veskery/sessions.h"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;
using std::chrono::milliseconds;

// SessionEnd has about 1.5 s whatever hooks.json says; the others have far
// more (UserPromptSubmit 30 s, SessionStart and Stop 600 s), and wait at
// most this long for a lock another process holds.
constexpr milliseconds kPatience{5000};
// The locks that order the hooks are held for milliseconds; a machine under
// load may stretch that far, and a lock passed by could give two sessions
// one id, so they are waited for longer (well within UserPromptSubmit's 30 s).
constexpr milliseconds kLockPatience{20000};
constexpr milliseconds kEndPatience{300};
// The JSON lines one answer hands over at most (the first message always
// goes): the host keeps a hook's text in the context of every later request.
constexpr size_t kHandOverBudget = 8000;
// How long the record of a session that ended is kept, so that resuming it
// gives it its id again: 30 days.
constexpr int64_t kKeepSessionsSecs = 30 * 86400;
// The host overrides the block after this many in a row, and drops its reason.
constexpr int64_t kDefaultBlockCap = 8;

struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string source;  // SessionStart: startup, resume, clear, compact, fork
  bool stop_hook_active = false;
};

std::string text_member(const ojson& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<HookInput> read_input(std::string& why) {
  std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  ojson doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    why = "standard input holds no JSON object";
    return std::nullopt;
  }
  HookInput in{text_member(doc, "session_id"), text_member(doc, "cwd"), text_member(doc, "source"), false};
  auto active = doc.find("stop_hook_active");
  in.stop_hook_active = active != doc.end() && active->is_boolean() && active->get<bool>();
  if (!is_session_id(in.session_id)) {
    why = in.session_id.empty() ? "the event has no session_id" : "the event's session_id cannot name a file";
    return std::nullopt;
  }
  return in;
}

// The one answer of the run: a failure after it adds nothing to standard output.
bool answered = false;
void answer(const ojson& doc) {
  if (answered) return;
  answered = true;
  write_stdout(doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n");
}

ojson context_answer(const std::string& event, const std::string& context) {
  if (context.empty()) return ojson::object();
  return ojson{{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}};
}

void note(std::string_view text) { write_stderr(fmt::format("vesk hook: {}\n", text)); }

int64_t block_cap() {
  auto v = platform::env_var("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP");
  if (!v) return kDefaultBlockCap;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) return kDefaultBlockCap;
  return n;
}

fs::path project_dir(const HookInput& in) {
  if (auto p = platform::env_var("CLAUDE_PROJECT_DIR"); p && !p->empty()) return platform::path_from_utf8(*p);
  if (!in.cwd.empty()) return platform::path_from_utf8(in.cwd);
  return platform::current_dir().value_or(fs::path("."));
}

std::vector<HandedMessage> handed_messages(const HostSession& s) {
  std::vector<HandedMessage> out;
  for (const auto& r : s.handed) out.push_back({r.row, r.id, ""});
  return out;
}

// What the last hook handed over: taken when this event shows the host has
// it; otherwise it stays waiting and comes again, flagged as a repeat.
void settle(HostSession& s, bool block_arrived, milliseconds patience) {
  if (s.handed_by.empty()) return;
  bool arrived = s.handed_by == "context" || (s.handed_by == "block" && block_arrived);
  if (arrived) {
    auto taken = take_handed(s.vesk_id, handed_messages(s), patience);
    if (!taken)
      note(fmt::format("the messages handed to {} could not be marked taken: {}", s.vesk_id, taken.error().text));
    else if (!*taken)
      note(fmt::format("the spool of {} was replaced since its messages were handed over; they were not taken",
                       s.vesk_id));
  }
  s.handed_by.clear();
  s.handed.clear();
}

// Looks at what waits for the session's id and, when something does, makes
// it the pending hand-over `by`. The caller records the session, writes its
// answer, and then marks the messages handed (mark_handed_over): a hook
// killed before its answer leaves them unflagged.
struct HandOver {
  std::string lines;
  std::vector<HandedMessage> messages;
  bool more = false;
  size_t count() const { return messages.size(); }
};
HandOver hand_over(HostSession& s, const char* by) {
  auto w = look_waiting(s.vesk_id, kHandOverBudget, kPatience);
  if (!w) {
    note(fmt::format("the messages of {} cannot be read: {}", s.vesk_id, w.error().text));
    return {};
  }
  if (w->is != Waiting::Is::messages) return {};
  HandOver h;
  for (auto& m : w->messages) {
    h.lines += m.line + "\n";
    s.handed.push_back({m.row, m.id});
    h.messages.push_back(std::move(m));
  }
  h.more = w->more;
  if (h.count()) s.handed_by = by;
  return h;
}

void mark_handed(const HostSession& s, const HandOver& h) {
  if (auto st = mark_handed_over(s.vesk_id, h.messages); !st)
    note(fmt::format("the messages handed to {} could not be recorded as handed: {}", s.vesk_id, st.error().text));
}

std::string messages_text(const HandOver& h) {
  std::string text = h.lines;
  if (h.more) text += "(more messages wait; they come at the next moment)\n";
  return text;
}

std::string intro_text(const HostSession& s) {
  return fmt::format(
      "vesk: this session is reachable by other agents on this machine as the agent id \"{0}\".\n"
      "They send to you with `vesk send {0} --from THEIR_ID 'text'` or the vesk MCP tool send_message "
      "(\"to\": \"{0}\").\n"
      "You send with the MCP tool send_message (to, body) or `vesk send TARGET --from {0} 'text'`; list_agents "
      "(or `vesk agents`) shows who is reachable, set_alarm sets a reminder.\n"
      "Messages for you come at your idle moments as JSON lines, oldest first: "
      "{{\"id\":...,\"type\":\"msg\",\"from\":SENDER,\"body\":...}} (type \"alarm\" for your reminders). "
      "Answer a message with send_message to its \"from\". A line with \"repeat\":true was handed to you before: "
      "skip it when you already have its id.\n",
      s.vesk_id);
}

// The id the host's environment names, when it names one.
std::optional<std::string> id_from_environment() {
  auto v = platform::env_var("VESK_ID");
  if (!v || v->empty()) return std::nullopt;
  if (!is_plain_id(*v)) {
    note(
        fmt::format("VESK_ID '{}' is not an id (one plain name without '/', '\\', ':' or control characters); "
                    "it is not used",
                    *v));
    return std::nullopt;
  }
  return *v;
}

// For a shell that reads the host's environment file: the value in single
// quotes, each quote written as '\''.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The host runs the session's shell commands with what SessionStart writes
// to CLAUDE_ENV_FILE; a resumed session reuses the file, so every start
// appends, and the last line wins.
void write_env_file(const std::string& id) {
  auto file = platform::env_var("CLAUDE_ENV_FILE");
  if (!file || file->empty()) return;
  fs::path path = platform::path_from_utf8(*file);
  auto old = platform::read_file(path);
  std::string text = old ? *old : "";
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("export VESK_ID={}\n", shell_quoted(id));
  if (auto s = platform::write_file(path, text); !s) note(fmt::format("cannot write {}: {}", *file, s.error().text));
}

void mark_busy(const HostSession& s) {
  (void)platform::create_dirs(perch_dir(s.vesk_id));
  remove_idle_marker(s.vesk_id);
}

void save(const fs::path& home, const HostSession& s) {
  if (auto st = save_session(home, s); !st)
    note(fmt::format("cannot record the session {}: {}", s.session_id, st.error().text));
}

// Gives the session its id: VESK_ID when set; else the id it had (a resumed
// session), unless another live session holds it now; else a new one. The
// record is written under the choice lock, so two sessions starting at once
// get two ids.
void begin_session(const fs::path& home, HostSession& s, const HookInput& in) {
  fs::path project = project_dir(in);
  const std::string old_id = s.vesk_id;
  const uint32_t old_host = s.host_pid;
  auto chosen = id_from_environment();
  if (!chosen && !s.vesk_id.empty() && !id_held(home, s.vesk_id, s.session_id)) chosen = s.vesk_id;
  std::optional<Result<platform::FileLock>> lock;  // held until the record is written
  if (!chosen) {
    lock.emplace(lock_id_choice(home, kLockPatience));
    if (!*lock) note(fmt::format("cannot lock the choice of an id: {}", lock->error().text));
    prune_sessions(home, now_secs(), kKeepSessionsSecs);
    chosen = choose_session_id(home, project, s.session_id);
  }
  s.vesk_id = *chosen;
  s.project = path_text(project);
  s.started = now_secs();
  s.host_pid = host_process_pid();
  s.state = "busy";
  s.blocks = 0;
  save(home, s);
  // The session's presence: its host acts for the id (kind hook), since now.
  // The row of the session's earlier start goes.
  fs::path veskery = veskery_dir();
  if (!old_id.empty() && (old_id != s.vesk_id || old_host != s.host_pid))
    (void)remove_presence(old_id, old_host, veskery);
  if (s.host_pid != 0)
    if (auto st = record_presence(s.vesk_id, s.host_pid, "hook", s.started, s.project, veskery); !st)
      note(fmt::format("{} is not listed as present: {}", s.vesk_id, st.error().text));
}

bool known_event(const std::string& event) {
  return event == "SessionStart" || event == "UserPromptSubmit" || event == "Stop" || event == "SessionEnd";
}

int handle(const std::string& event, const HookInput& in) {
  // Other events carry nothing vesk acts on; they change nothing.
  if (!known_event(event)) {
    answer(ojson::object());
    return 0;
  }
  const fs::path home = home_dir();
  const bool ending = event == "SessionEnd";
  auto lock = lock_session(home, in.session_id, ending ? kEndPatience : kLockPatience);
  if (!lock) note(fmt::format("cannot lock the session {}: {}", in.session_id, lock.error().text));
  std::optional<HostSession> known = load_session(home, in.session_id);
  if (!known && ending) {
    answer(ojson::object());
    return 0;
  }
  HostSession s = known.value_or(HostSession{});
  s.session_id = in.session_id;
  if (known) settle(s, event == "Stop" && in.stop_hook_active, ending ? kEndPatience : kPatience);

  if (event == "SessionEnd") {
    s.state = "away";
    remove_idle_marker(s.vesk_id);
    (void)remove_presence(s.vesk_id, s.host_pid, veskery_path());
    save(home, s);
    answer(ojson::object());
    return 0;
  }

  // A session the plugin meets first after its start (enabled mid-session)
  // is given its id now.
  const bool starting = event == "SessionStart" || !known;
  if (starting) begin_session(home, s, in);
  if (event == "SessionStart") write_env_file(s.vesk_id);

  if (event == "Stop") {
    if (!in.stop_hook_active) s.blocks = 0;
    if (s.blocks < block_cap()) {
      HandOver h = hand_over(s, "block");
      if (h.count()) {
        ++s.blocks;
        save(home, s);
        answer(ojson{{"decision", "block"},
                     {"reason", fmt::format("vesk: {} message{} for {} arrived; deal with {}, then stop as usual:\n{}",
                                            h.count(), h.count() == 1 ? "" : "s", s.vesk_id,
                                            h.count() == 1 ? "it" : "them", messages_text(h))}});
        mark_handed(s, h);
        return 0;
      }
    }
    s.state = "idle";
    (void)platform::create_dirs(perch_dir(s.vesk_id));
    create_idle_marker(s.vesk_id);
    save(home, s);
    answer(ojson::object());
    return 0;
  }

  // SessionStart and UserPromptSubmit: the host is busy, and what waits goes along.
  s.state = "busy";
  s.blocks = 0;
  mark_busy(s);
  HandOver h = hand_over(s, "context");
  save(home, s);
  std::string context = starting ? intro_text(s) : "";
  if (h.count())
    context += fmt::format("vesk: {} message{} for {} (JSON lines, oldest first):\n{}", h.count(),
                           h.count() == 1 ? "" : "s", s.vesk_id, messages_text(h));
  answer(context_answer(event, context));
  mark_handed(s, h);
  return 0;
}

}  // namespace

int run_hook(const std::string& event) {
  std::string why;
  auto in = read_input(why);
  if (!in) {
    note(fmt::format("{}: nothing was done", why));
    answer(ojson::object());
    return 0;
  }
  try {
    return handle(event, *in);
  } catch (const Fatal& e) {
    note(e.what());
  } catch (const InvalidId& e) {
    note(fmt::format("'{}' is not an id", e.what()));
  } catch (const std::exception& e) {
    note(e.what());
  }
  answer(ojson::object());
  return 0;
}

}  // namespace vesk
