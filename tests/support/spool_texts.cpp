#include "spool_texts.h"

#include "storage/spool/spool.h"
#include "message/wire.h"

namespace vesk {

Result<std::vector<std::string>> take_undelivered(std::string_view id, const fs::path& veskery) {
  auto rows = take_undelivered_messages(id, veskery);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (DrainedMessage& m : *rows)
    texts.push_back(m.from_id.empty() ? std::move(m.body) : compose_reply_to(m.from_id, m.body));
  return texts;
}

}  // namespace vesk
