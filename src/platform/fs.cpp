// The file operations built from the others or from std::filesystem, the
// same on every platform.
#include "platform/fs.h"

namespace vesk::platform {

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::optional<std::vector<std::string>> list_dir(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(path_to_utf8(it->path().filename()));
  }
  return names;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (!ec) return p;
  // The system's own folder when the environment names none that exists.
#ifdef _WIN32
  return fs::path(L"C:\\Windows\\Temp");
#else
  return "/tmp";
#endif
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    unlock();
    h_ = o.release();
  }
  return *this;
}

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
