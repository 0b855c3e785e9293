#include "platform/posix/sock_diag-linux.h"

#include "platform/net.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::platform {

namespace {

DiagAnswer unavailable(const char* what, int err) {
  DiagAnswer a;
  a.why = std::string(what) + ": " + std::strerror(err);
  return a;
}

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const TcpEndpoint& e) { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), e.ip.begin()); }

// The address in the kernel's form for `family`: the IPv4 address in the
// first word, or all sixteen bytes.
void put_address(uint32_t (&words)[4], const TcpEndpoint& e, int family) {
  if (family == AF_INET)
    std::memcpy(words, e.ip.data() + 12, 4);
  else
    std::memcpy(words, e.ip.data(), 16);
}

TcpEndpoint endpoint_from(const uint32_t (&words)[4], uint16_t port_be, int family) {
  uint16_t port = ntohs(port_be);
  if (family == AF_INET) {
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), words, 4);
    return ipv4_endpoint(ip, port);
  }
  std::array<uint8_t, 16> ip{};
  std::memcpy(ip.data(), words, 16);
  return ipv6_endpoint(ip, port);
}

// The first reply to our request, sent by the kernel. The kernel answers a
// sock_diag request while handling the send, so the reply is normally queued
// already; the wait only guards against a kernel that defers it.
DiagAnswer receive(int fd, uint32_t seq) {
  alignas(nlmsghdr) char buf[8192];
  for (int attempt = 0; attempt < 8; ++attempt) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return unavailable("no answer from sock_diag", ETIMEDOUT);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable("sock_diag receive", errno);
    if (msg.msg_flags & MSG_TRUNC) return unavailable("sock_diag answer", EMSGSIZE);
    if (from.nl_pid != 0) continue;  // only the kernel answers for the kernel
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return unavailable("sock_diag answer", EBADMSG);
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return DiagAnswer{DiagAnswer::absent, {}, {}};
        return unavailable("sock_diag", err);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return unavailable("sock_diag answer", EBADMSG);
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      DiagAnswer a{DiagAnswer::found, {}, {}};
      a.row.local = endpoint_from(m->id.idiag_src, m->id.idiag_sport, m->idiag_family);
      a.row.remote = endpoint_from(m->id.idiag_dst, m->id.idiag_dport, m->idiag_family);
      a.row.state = m->idiag_state;
      a.row.uid = m->idiag_uid;
      a.row.inode = m->idiag_inode;
      return a;
    }
  }
  return unavailable("sock_diag answer", EBADMSG);
}

// One exact lookup (no dump flag) of the socket with these ends. ENOENT from
// the kernel means no such socket, but also that the kernel has no handler
// for the family or protocol; callers tell those apart.
DiagAnswer ask(int fd, uint32_t seq, int family, const TcpEndpoint& local, const TcpEndpoint& remote,
               uint32_t states) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.nlh.nlmsg_seq = seq;
  request.req.sdiag_family = static_cast<uint8_t>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = states;
  request.req.id.idiag_sport = htons(local.port);
  request.req.id.idiag_dport = htons(remote.port);
  put_address(request.req.id.idiag_src, local, family);
  put_address(request.req.id.idiag_dst, remote, family);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return unavailable("sock_diag request", errno);
  return receive(fd, seq);
}

// The lookup through this thread's netlink socket, kept for its next
// lookups: a listener asks once per connection it admits, and a socket and a
// close per ask cost more than the ask. Requests carry increasing sequence
// numbers, so an answer left over from an earlier request is never taken for
// this one; a socket that failed is dropped and the next lookup opens anew.
DiagAnswer query(int family, const TcpEndpoint& local, const TcpEndpoint& remote, uint32_t states) {
  thread_local Socket nl;
  thread_local uint32_t last_seq = 0;
  if (!nl.valid()) nl = Socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return unavailable("sock_diag socket", errno);
  DiagAnswer answer = ask(static_cast<int>(nl.get()), ++last_seq, family, local, remote, states);
  if (answer.kind == DiagAnswer::unavailable) nl.close();
  return answer;
}

// IPv4 ends (held here in their IPv4-mapped form) are asked for as AF_INET:
// the kernel's IPv4 lookup also finds IPv6 sockets on IPv4-mapped addresses.
int family_of(const TcpEndpoint& a, const TcpEndpoint& b) {
  return is_v4_mapped(a) && is_v4_mapped(b) ? AF_INET : AF_INET6;
}

constexpr uint32_t kListenBit = 1u << kTcpStateListen;

}  // namespace

DiagAnswer diag_connection(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto a = query(family_of(local, remote), local, remote, ~kListenBit);
  // An exact lookup that misses the connection falls through to the listener
  // at the local address, if any: only the very socket asked for counts.
  if (a.kind == DiagAnswer::found &&
      (a.row.state == kTcpStateListen || a.row.local != local || a.row.remote != remote))
    return DiagAnswer{DiagAnswer::absent, {}, {}};
  return a;
}

DiagAnswer diag_listener(const TcpEndpoint& local) {
  const int family = is_v4_mapped(local) ? AF_INET : AF_INET6;
  const TcpEndpoint any = family == AF_INET ? ipv4_endpoint({}, 0) : ipv6_endpoint({}, 0);
  auto a = query(family, local, any, kListenBit);
  // The kernel picks the listener that would take a connection to `local`,
  // which may be one bound to the wildcard address.
  if (a.kind == DiagAnswer::found && (a.row.state != kTcpStateListen || !listens_for(a.row.local, local)))
    return DiagAnswer{DiagAnswer::absent, {}, {}};
  return a;
}

}  // namespace vesk::platform
