/*
 * Hands the stored messages of a perch to a host when no listener runs there. look_waiting renders
 * rows as JSON lines within a byte budget, mark_handed_over records which of them were given out,
 * and take_handed takes them once their ids still match. The HandedMessage list built by the first
 * step ties the three together through its row numbers and ids.
 */
#include "ops/handover.h"

#include <thread>

#include "alarms/alarms.h"
#include "message/delivery.h"
#include "message/event_json.h"
#include "platform/fs.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch_lock.h"

namespace vesk {

namespace {

// A reader's instant of the perch, waiting out other readers for up to
// `patience`.
Result<ReadTurn> read_turn(const fs::path& perch, std::chrono::milliseconds patience) {
  if (auto s = platform::create_dirs(perch); !s) return s.error();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto turn = try_read_turn(perch);
    // The attempt comes before the deadline test, so zero patience still tries once. A turn that
    // stays busy is returned as a value, not as an error.
    if (!turn || turn->is != ReadTurn::Is::busy || std::chrono::steady_clock::now() >= deadline) return turn;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The compact object with "repeat":true as its last member; the object's
// own escaping is kept as it is.
std::string with_repeat(std::string line) {
  // {"type":"msg"} becomes {"type":"msg","repeat":true}; the leading comma relies on the object
  // already having a member.
  if (!line.empty() && line.back() == '}') line.insert(line.size() - 1, ",\"repeat\":true");
  return line;
}

// Order is kept because take_handed compares ids with messages by position.
std::vector<int64_t> rows_of(const std::vector<HandedMessage>& messages) {
  std::vector<int64_t> rows;
  for (const auto& m : messages) rows.push_back(m.row);
  return rows;
}

}  // namespace

Result<Waiting> look_waiting(const std::string& id, size_t budget, std::chrono::milliseconds patience) {
  fs::path veskery = veskery_dir();
  auto turn = read_turn(perch_in(veskery, id), patience);
  if (!turn) return turn.error();
  Waiting w;
  if (turn->is == ReadTurn::Is::listener_runs) {
    w.is = Waiting::Is::listener;
    return w;
  }
  if (turn->is == ReadTurn::Is::busy) {
    w.is = Waiting::Is::busy;
    return w;
  }
  KeptSpool spool(veskery, id);
  (void)startup_scan(id, &spool);
  auto drain = spool.begin_drain();
  if (!drain) return drain.error();
  std::vector<int64_t> not_for_host;
  size_t used = 0;
  for (const SpoolRow& row : drain->rows()) {
    auto delivery = stored_delivery(id, row.message);
    if (!delivery) {
      not_for_host.push_back(row.row_id);
      continue;
    }
    // The loop runs on after the budget is spent so that later rows not meant for the host are
    // still collected.
    if (w.more) continue;
    std::string line = json_record(*delivery);
    if (row.handed) line = with_repeat(std::move(line));
    // The first message goes out even when it alone exceeds the budget, so a long one cannot block
    // the rest. With a budget of 100, lines of 60 and 50 bytes give 61 + 51 = 112, so the second
    // waits and more is set.
    if (!w.messages.empty() && used + line.size() + 1 > budget) {
      w.more = true;
      continue;
    }
    used += line.size() + 1;
    w.messages.push_back({row.row_id, row.message.id, std::move(line)});
  }
  // Only the undeliverable rows are marked here; the returned ones are left to mark_handed_over.
  if (auto s = spool.mark_rows(spool.connection(), not_for_host); !s) return s.error();
  return w;
}

Status mark_handed_over(const std::string& id, const std::vector<HandedMessage>& messages) {
  if (messages.empty()) return {};
  KeptSpool spool(veskery_dir(), id);
  return spool.mark_handed(rows_of(messages));
}

Result<std::optional<int64_t>> take_handed(const std::string& id, const std::vector<HandedMessage>& messages,
                                           std::chrono::milliseconds patience) {
  if (messages.empty()) return std::optional<int64_t>(0);
  fs::path veskery = veskery_dir();
  // A listener that started since has the rows now; they are still the
  // host's, so they are taken all the same.
  auto turn = read_turn(perch_in(veskery, id), patience);
  if (!turn) return turn.error();
  KeptSpool spool(veskery, id);
  // A single missing or different id makes the check refuse the whole set, so a row number alone
  // is never enough to take a message.
  return spool.take_rows_if(rows_of(messages), [&](const std::vector<std::optional<std::string>>& ids) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (!ids[i] || *ids[i] != messages[i].id) return false;
    return true;
  });
}

}  // namespace vesk
