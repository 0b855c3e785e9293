/*
 * Turns the replies of Redis stream commands into Entry values, vets their fields, and moves
 * pending entries between consumers of kGroup. The parsers skip any element of an unexpected
 * shape, so one odd element does not cost the rest of a reply. A takeover reads the holders of a
 * mailbox first and then claims from one of them by name; release works the other way and leaves
 * entries ready for such a claim.
 */
#include "relay/mailbox.h"

#include <charconv>

#include "relay/directory.h"

#include "base/ids.h"
#include "foundation/text.h"
#include "message/wire.h"

namespace vesk::relay {

namespace {

bool plain_id(std::string_view id) { return valid_utf8(id) && is_plain_id(id); }

bool text_kind(const redis::Value& v) {
  return v.kind == redis::Value::Kind::string || v.kind == redis::Value::Kind::status;
}

// One [xid, [field, value, ...]] of a stream reply; none when it is not one.
std::optional<Entry> entry_of(std::string_view key, const redis::Value& e) {
  if (e.kind != redis::Value::Kind::array || e.items.empty() || !text_kind(e.items[0]) || e.items[0].text.empty())
    return std::nullopt;
  // An entry counts as deleted when its field list is nil or absent. A list that is present but
  // empty gives an entry without fields instead.
  Entry entry{std::string(key), e.items[0].text, {}, e.items.size() < 2 || e.items[1].is_nil()};
  if (!entry.deleted) {
    const auto& f = e.items[1].items;
    // Names and values alternate, so the bound drops a last name that has no value. When a name
    // occurs twice, the later value wins.
    for (size_t i = 0; i + 1 < f.size(); i += 2) entry.fields[f[i].text] = f[i + 1].text;
  }
  return entry;
}

}  // namespace

std::vector<Entry> entries_of_reply(const redis::Value& v) {
  std::vector<Entry> out;
  // A read that found nothing is answered with nil, which ends here as an empty list and not as an
  // error.
  if (v.kind != redis::Value::Kind::array) return out;
  for (const auto& stream : v.items) {
    if (stream.kind != redis::Value::Kind::array || stream.items.size() != 2 || !text_kind(stream.items[0])) continue;
    for (const auto& e : stream.items[1].items)
      if (auto entry = entry_of(stream.items[0].text, e)) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<Entry> entries_of_claim(std::string_view key, const redis::Value& v) {
  std::vector<Entry> out;
  if (v.kind != redis::Value::Kind::array) return out;
  for (const auto& e : v.items)
    if (auto entry = entry_of(key, e); entry && !entry->deleted) out.push_back(std::move(*entry));
  return out;
}

std::string field(const Entry& e, const std::string& name) {
  auto it = e.fields.find(name);
  return it == e.fields.end() ? std::string() : it->second;
}

// The first check that fails gives the reason. An empty sender is allowed, while the other ids
// must pass; the size check comes last because it weighs sender and body together.
std::optional<std::string> entry_problem(const Entry& e) {
  std::string mid = field(e, "id"), target = field(e, "target"), sender = field(e, "sender"), body = field(e, "body");
  if (!is_message_id(mid)) return "its message id is missing or not well-formed";
  if (!plain_id(target)) return "its target is not a plain id";
  if (!sender.empty() && !plain_id(sender)) return "its sender is not a plain id";
  if (!valid_utf8(body)) return "its body is not valid UTF-8";
  if (!fits_a_frame(sender, body)) return "its body is larger than a frame may carry";
  return std::nullopt;
}

Result<std::vector<Holder>> holders(redis::Connection& c, const std::string& key) {
  auto r = c.command({"XPENDING", key, kGroup});
  if (!r) return r.error();
  std::vector<Holder> out;
  // No group (a mailbox not made yet, or gone with Redis's data): nobody holds anything.
  if (r->is_error()) {
    if (r->text.starts_with("NOGROUP")) return out;
    return Error{r->text};
  }
  // The summary is [total, lowest xid, highest xid, [[consumer, count], ...]]. With nothing
  // pending the fourth item is nil, so nobody is reported.
  if (r->kind != redis::Value::Kind::array || r->items.size() < 4 || r->items[3].kind != redis::Value::Kind::array)
    return out;
  for (const auto& h : r->items[3].items) {
    if (h.kind != redis::Value::Kind::array || h.items.size() != 2 || !text_kind(h.items[0])) continue;
    const std::string& name = h.items[0].text;
    // The count comes as a bulk string.
    int64_t n = 0;
    (void)std::from_chars(h.items[1].text.data(), h.items[1].text.data() + h.items[1].text.size(), n);
    if (h.items[1].kind == redis::Value::Kind::integer) n = h.items[1].integer;
    // A count that could not be read stays 0 and drops the consumer. A name that is not plain is
    // still reported, marked as such, so that the caller decides.
    if (n > 0) out.push_back({name, n, plain_id(name)});
  }
  return out;
}

Result<std::vector<Entry>> claim_held(redis::Connection& c, const std::string& key, std::string_view from,
                                      std::string_view to, std::chrono::milliseconds min_idle, int count) {
  std::string idle = std::to_string(min_idle.count()), n = std::to_string(count);
  // This form of XPENDING lists one row per entry, with the xid first; "-" and "+" span the whole
  // stream.
  auto held = c.command({"XPENDING", key, kGroup, "IDLE", idle, "-", "+", n, from});
  if (!held) return held.error();
  if (held->is_error()) return Error{held->text};
  std::vector<std::string> xids;
  for (const auto& p : held->items)
    if (p.kind == redis::Value::Kind::array && !p.items.empty() && text_kind(p.items[0]))
      xids.push_back(p.items[0].text);
  // XCLAIM without an xid is an error, so nothing to claim ends here.
  if (xids.empty()) return std::vector<Entry>();
  // The arguments are views into idle and xids, which must stay alive and unchanged until the
  // command has run.
  std::vector<std::string_view> args{"XCLAIM", key, kGroup, to, idle};
  args.insert(args.end(), xids.begin(), xids.end());
  auto claimed = c.command(args);
  if (!claimed) return claimed.error();
  if (claimed->is_error()) return Error{claimed->text};
  return entries_of_claim(key, *claimed);
}

Status release(redis::Connection& c, const std::string& key, std::string_view consumer,
               const std::vector<std::string>& xids) {
  if (xids.empty()) return {};
  std::string idle = std::to_string(kReleasedIdle.count());
  // The minimum idle time of 0 lets XCLAIM take entries that were read a moment ago. IDLE then
  // sets their idle time to 86400000 ms, and JUSTID returns the xids alone without raising the
  // delivery count.
  std::vector<std::string_view> args{"XCLAIM", key, kGroup, consumer, "0"};
  args.insert(args.end(), xids.begin(), xids.end());
  args.insert(args.end(), {"IDLE", idle, "JUSTID"});
  auto r = c.command(args);
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  return {};
}

}  // namespace vesk::relay
