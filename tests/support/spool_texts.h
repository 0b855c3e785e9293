// Takes from a spool as the tests and the benchmarks do: every deliverable
// row at once, in one transaction, without the listener's drain. Sender and
// body come back apart, or as the texts a sender frames them in (wire.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "storage/spool/spool.h"

namespace vesk {

namespace fs = std::filesystem;

// Purges expired rows, then selects and marks every deliverable row in one
// immediate transaction: either every returned row is marked delivered, or
// none is. Rows come in id order, with sender and body only (created_at 0,
// no message id).
Result<std::vector<SpoolRow>> take_undelivered_messages(std::string_view id, const fs::path& veskery);

// Takes (marks delivered) every deliverable row of the id's spool, as
// take_undelivered_messages does, in id order. Texts are reply-to framed
// where the sender is known, and the bare body where it is not.
Result<std::vector<std::string>> take_undelivered(std::string_view id, const fs::path& veskery);

}  // namespace vesk
