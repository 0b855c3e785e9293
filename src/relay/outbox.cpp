/*
 * Stores messages in a local SQLite table until they can be forwarded, with a flag file that
 * spares an idle check the database. A sender stores its row first and raises the flag second; the
 * forwarding side reads rows by seq, removes them one by one and then lowers the flag. That order
 * matters, because outbox_waiting reports 0 whenever the flag is absent.
 */
#include "relay/outbox.h"

#include "base/clock.h"
#include "platform/fs.h"

namespace vesk::relay {

Result<sqlite::Database> open_outbox(const Files& f) {
  if (auto s = platform::create_dirs(f.dir); !s) return s.error();
  auto db = sqlite::Database::open(f.outbox());
  if (!db) return db.error();
  // Both statements can run at every open. AUTOINCREMENT never gives a seq out twice, even after
  // its row is deleted, so removing by seq cannot hit a later message.
  for (const char* sql : {"PRAGMA journal_mode = WAL",
                          "CREATE TABLE IF NOT EXISTS outbox (\n"
                          "seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                          "message_id TEXT NOT NULL,\n"
                          "target TEXT NOT NULL,\n"
                          "sender TEXT NOT NULL,\n"
                          "body TEXT NOT NULL,\n"
                          "created_at INTEGER NOT NULL\n"
                          ")"}) {
    if (auto s = db->exec(sql); !s) return s.error();
  }
  return db;
}

Status store_outbox(sqlite::Database& db, std::string_view message_id, std::string_view target,
                    std::string_view sender, std::string_view body) {
  auto st = db.prepare(
      "INSERT INTO outbox (message_id, target, sender, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return st.error();
  // Each step runs only while s is good, so the first failure skips the rest and is the one
  // returned.
  Status s = st->bind(1, message_id);
  if (s) s = st->bind(2, target);
  if (s) s = st->bind(3, sender);
  if (s) s = st->bind(4, body);
  if (s) s = st->bind(5, now_secs());
  if (s) s = st->run();
  return s;
}

Result<std::vector<OutboxRow>> outbox_rows(sqlite::Database& db, int limit) {
  auto st = db.prepare("SELECT seq, message_id, target, sender, body FROM outbox ORDER BY seq LIMIT ?1");
  if (!st) return st.error();
  if (auto s = st->bind(1, int64_t{limit}); !s) return s.error();
  std::vector<OutboxRow> rows;
  sqlite::Step step;
  while ((step = st->step()) == sqlite::Step::Row) {
    auto seq = st->column_int(0);
    auto mid = st->column_text(1), target = st->column_text(2), sender = st->column_text(3), body = st->column_text(4);
    if (seq && mid && target && sender && body)
      rows.push_back({*seq, std::move(*target), {std::move(*sender), std::move(*body), std::move(*mid)}});
  }
  // The loop ends on an error as well as after the last row; without this test a read that broke
  // off midway would pass for a complete list.
  if (step == sqlite::Step::Error) return Error{st->error()};
  return rows;
}

Status remove_outbox(sqlite::Database& db, int64_t seq) {
  auto st = db.prepare("DELETE FROM outbox WHERE seq = ?1");
  if (!st) return st.error();
  if (auto s = st->bind(1, seq); !s) return s;
  return st->run();
}

namespace {

int64_t rows_in(sqlite::Database& db) {
  auto st = db.prepare("SELECT count(*) FROM outbox");
  if (!st || st->step() != sqlite::Step::Row) return 0;
  return st->column_int(0).value_or(0);
}

}  // namespace

int64_t outbox_waiting(const Files& f) {
  if (!platform::exists(f.outbox_flag()) || !platform::exists(f.outbox())) return 0;
  auto db = sqlite::Database::open(f.outbox());
  if (!db) return 0;
  return rows_in(*db);
}

void raise_outbox_flag(const Files& f) { (void)platform::write_file(f.outbox_flag(), ""); }

void lower_outbox_flag(const Files& f, sqlite::Database& db) {
  if (!platform::exists(f.outbox_flag())) return;
  // The flag goes before the count. A row stored before the count is seen here and raises the flag
  // again; a row stored after it is followed by its sender's own raise. Counting first would let a
  // row and its flag arrive in between, and the removal would then hide that row.
  platform::remove_file(f.outbox_flag());
  if (rows_in(db) > 0) raise_outbox_flag(f);
}

}  // namespace vesk::relay
