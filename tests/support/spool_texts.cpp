/*
 * Empties a spool in one step and hands the rows back, either apart or as framed texts. The text
 * form is built on the row form, so it starts framing only after the marks are committed.
 */
#include "spool_texts.h"

#include "message/wire.h"
#include "sqlite/sqlite.h"

namespace vesk {

// Opens, purges, selects and marks delivered inside one immediate
// transaction, so a failing mark undoes the marks before it.
Result<std::vector<SpoolRow>> take_undelivered_messages(std::string_view id, const fs::path& veskery) {
  auto db = open_spool(veskery, id);
  if (!db) return db.error();
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return tx.error();
  if (auto s = purge_expired(*db); !s) return s.error();
  auto st = db->prepare("SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC");
  if (!st) return st.error();
  std::vector<SpoolRow> rows;
  while (st->step() == sqlite::Step::Row) {
    auto row = st->column_int(0);
    auto from = st->column_text(1);
    auto body = st->column_text(2);
    // A row with an unreadable column is left out of the result and therefore also unmarked: it
    // stays undelivered.
    if (!row || !from || !body) continue;
    rows.push_back({*row, {std::move(*from), std::move(*body), {}}, 0});
  }
  auto mark = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!mark) return mark.error();
  // One prepared statement serves all rows. SQLite refuses new bindings on a statement that has
  // run until it is reset, hence the reset before each bind.
  for (const SpoolRow& r : rows) {
    (void)mark->reset();
    if (auto s = mark->bind(1, r.row_id); !s) return s.error();
    if (auto s = mark->run(); !s) return s.error();
  }
  if (auto s = tx->commit(); !s) return s.error();
  return rows;
}

Result<std::vector<std::string>> take_undelivered(std::string_view id, const fs::path& veskery) {
  auto rows = take_undelivered_messages(id, veskery);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (SpoolRow& r : *rows) {
    Message& m = r.message;
    // With sender "x" the text is composed from both parts; with an empty sender the body is moved
    // out unchanged.
    texts.push_back(m.sender.empty() ? std::move(m.body) : compose_reply_to(m.sender, m.body));
  }
  return texts;
}

}  // namespace vesk
