#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/service.h"

namespace vesk::platform {

void notify_ready() {
  auto name = env_var("NOTIFY_SOCKET");
  if (!name || name->size() < 2 || (name->front() != '/' && name->front() != '@')) return;
  sockaddr_un address{};
  if (name->size() >= sizeof(address.sun_path)) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name->data(), name->size());
  if (name->front() == '@') address.sun_path[0] = '\0';  // abstract: no NUL at the end either
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr std::string_view kReady = "READY=1";
  (void)::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

bool is_journal_stream(std::FILE* stream) {
  auto value = env_var("JOURNAL_STREAM");
  if (!value || !stream) return false;
  std::string_view text = *value;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  auto d = std::from_chars(text.data(), text.data() + colon, device);
  auto i = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (d.ec != std::errc{} || d.ptr != text.data() + colon || i.ec != std::errc{} || i.ptr != text.data() + text.size())
    return false;
  struct stat st {};
  int fd = ::fileno(stream);
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace vesk::platform
