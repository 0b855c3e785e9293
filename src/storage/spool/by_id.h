// Marking spool rows by the message ids they were handed out under, for a
// process that handed them out earlier and kept only their ids (`vesk hook`:
// one process per event of the host). Row ids would name other rows once
// spool.db was replaced; message ids do not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vesk {

namespace fs = std::filesystem;

// Marks delivered every undelivered row of the id's spool whose message id
// (its own, a fired alarm's key, or "row-<row id>" for a row stored without
// either) is one of `message_ids`, in one commit; how many it marked. A
// missing spool marks nothing.
Result<int64_t> mark_delivered_by_id(std::string_view id, const fs::path& veskery,
                                     const std::vector<std::string>& message_ids);

}  // namespace vesk
