/*
 * Turns the nested reply of a stream read into flat entries, skipping malformed parts but keeping
 * the good ones around them, and names the first rule that an entry breaks.
 */
#include "relay/mailbox.h"

#include "base/ids.h"
#include "foundation/text.h"
#include "message/wire.h"

namespace vesk::relay {

namespace {

bool plain_id(std::string_view id) { return valid_utf8(id) && is_plain_id(id); }

bool text_kind(const redis::Value& v) {
  return v.kind == redis::Value::Kind::string || v.kind == redis::Value::Kind::status;
}

}  // namespace

std::vector<Entry> entries_of_reply(const redis::Value& v) {
  std::vector<Entry> out;
  if (v.kind != redis::Value::Kind::array) return out;
  for (const auto& stream : v.items) {
    if (stream.kind != redis::Value::Kind::array || stream.items.size() != 2 || !text_kind(stream.items[0])) continue;
    for (const auto& e : stream.items[1].items) {
      if (e.kind != redis::Value::Kind::array || e.items.empty() || !text_kind(e.items[0]) || e.items[0].text.empty())
        continue;
      // A pending entry whose content was deleted arrives as an id with nil, or nothing, in place
      // of its fields. It is kept and flagged rather than skipped, since its id is still pending.
      Entry entry{stream.items[0].text, e.items[0].text, {}, e.items.size() < 2 || e.items[1].is_nil()};
      if (!entry.deleted) {
        const auto& f = e.items[1].items;
        // Names and values alternate in a flat list; a repeated name keeps its last value, and an
        // unpaired last name is dropped.
        for (size_t i = 0; i + 1 < f.size(); i += 2) entry.fields[f[i].text] = f[i + 1].text;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string field(const Entry& e, const std::string& name) {
  auto it = e.fields.find(name);
  return it == e.fields.end() ? std::string() : it->second;
}

std::optional<std::string> entry_problem(const Entry& e) {
  std::string mid = field(e, "id"), target = field(e, "target"), sender = field(e, "sender"), body = field(e, "body");
  if (!is_message_id(mid)) return "its message id is missing or not well-formed";
  if (!plain_id(target)) return "its target is not a plain id";
  // An empty sender is allowed, and a missing one counts as empty because field returns an empty
  // string for it.
  if (!sender.empty() && !plain_id(sender)) return "its sender is not a plain id";
  if (!valid_utf8(body)) return "its body is not valid UTF-8";
  if (!fits_a_frame(sender, body)) return "its body is larger than a frame may carry";
  return std::nullopt;
}

}  // namespace vesk::relay
