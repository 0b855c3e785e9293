// The file operations built from the others, the same on every platform.
#include "platform/fs.h"

namespace vesk::platform {

AtomicWrite write_file_atomically(const fs::path& path, std::string_view bytes, Flush flush) {
  AtomicWrite out;
  out.temporary = path;
  out.temporary += ".tmp";
  if (auto s = write_file(out.temporary, bytes); !s) {
    out.failed = AtomicWrite::Step::write;
    out.cause = s.error();
    return out;
  }
  // Without the flush a power cut after the rename could leave an empty file.
  if (flush == Flush::before_rename) (void)flush_to_disk(out.temporary);
  if (auto s = rename_replace(out.temporary, path); !s) {
    remove_file(out.temporary);
    out.failed = AtomicWrite::Step::rename;
    out.cause = s.error();
  }
  return out;
}

}  // namespace vesk::platform
