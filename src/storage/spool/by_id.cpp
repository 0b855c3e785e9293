/*
 * Runs one UPDATE per given id inside a single write transaction and sums the rows each one
 * changed.
 */
#include "storage/spool/by_id.h"

#include "platform/fs.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk {

Result<int64_t> mark_delivered_by_id(std::string_view id, const fs::path& veskery,
                                     const std::vector<std::string>& message_ids) {
  // Checked first because open_spool would create a missing directory and database.
  if (message_ids.empty() || !platform::exists(perch_in(veskery, id) / kSpoolFile)) return int64_t{0};
  auto db = open_spool(veskery, id);
  if (!db) return db.error();
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return tx.error();
  // The same id a drain gives a row (spool.cpp, kSelectDeliverable).
  auto st = db->prepare(
      "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND COALESCE(message_id, alarm_key, 'row-' || id) = ?1");
  if (!st) return st.error();
  // Prepared once and reset per id, since changes() reports only the latest UPDATE.
  auto changes = db->prepare("SELECT changes()");
  if (!changes) return changes.error();
  int64_t marked = 0;
  for (const std::string& m : message_ids) {
    (void)st->reset();
    if (auto s = st->bind(1, m); !s) return s.error();
    if (auto s = st->run(); !s) return s.error();
    (void)changes->reset();
    // An UPDATE matching nothing reports 0, so an id listed twice adds 1, then 0.
    if (changes->step() == sqlite::Step::Row) marked += changes->column_int(0).value_or(0);
  }
  if (auto s = tx->commit(); !s) return s.error();
  return marked;
}

}  // namespace vesk
