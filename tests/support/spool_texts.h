// The spool's deliverable messages taken as the texts a sender frames them
// in (wire.h): the spool keeps sender and body apart, and the reply-to form
// is made here, above it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vesk {

namespace fs = std::filesystem;

// Takes (marks delivered) every deliverable row of the id's spool, as
// take_undelivered_messages does, in id order. Texts are reply-to framed
// where the sender is known, and the bare body where it is not.
Result<std::vector<std::string>> take_undelivered(std::string_view id, const fs::path& veskery);

}  // namespace vesk
