// What a relay keeps on its own machine, in outbox.db (settings.h; SQLite,
// 0600, WAL):
//
//   outbox(seq, message_id, target, sender, body, created_at)
//       messages for ids without a live listener here that could not be
//       added to their mailboxes when they were sent; the relay forwards
//       them in seq order and deletes each row once Redis acknowledged its
//       XADD.
//   directory(id, node)
//       written by earlier versions (a cache of the directory); unused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "relay/directory.h"
#include "relay/settings.h"
#include "sqlite/sqlite.h"
#include "storage/spool/message.h"

namespace vesk::relay {

namespace fs = std::filesystem;

// A message waiting for its target's mailbox, in seq order.
struct OutboxRow {
  int64_t seq = 0;
  std::string target;
  Message message;
};

// Creates the folder (0700), the database (0600) and its tables when missing.
Result<sqlite::Database> open_outbox(const Files& f);
Status store_outbox(sqlite::Database& db, std::string_view message_id, std::string_view target,
                    std::string_view sender, std::string_view body);
// The oldest rows, at most `limit`.
Result<std::vector<OutboxRow>> outbox_rows(sqlite::Database& db, int limit);
Status remove_outbox(sqlite::Database& db, int64_t seq);
// How many rows wait in the outbox of the home; 0 without one. Creates
// nothing. Cheap while nothing waits: it looks at the flag file first.
int64_t outbox_waiting(const Files& f);
// The flag's two sides. A sender raises it after each row it stored; the
// relay, after it found the outbox empty, lowers it and counts again, raising
// it back when a row came in meanwhile: whenever a row waits, so does the flag.
void raise_outbox_flag(const Files& f);
void lower_outbox_flag(const Files& f, sqlite::Database& db);

}  // namespace vesk::relay
