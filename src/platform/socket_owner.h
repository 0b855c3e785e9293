// Who holds the far end of a loopback TCP connection. The trust boundary of
// the endpoint is the user: a listener reads only peers of its own user, and
// a sender writes only to an endpoint that its own user holds.
//
// POSIX (Linux): one exact lookup of the socket by its addresses through the
// kernel's socket-diagnostics netlink family (NETLINK_SOCK_DIAG,
// SOCK_DIAG_BY_FAMILY with an inet_diag_req_v2 naming both ends), which gives
// the socket's UID and inode in microseconds. Where the kernel cannot answer
// that query (no netlink, no inet_diag), the socket tables /proc/net/tcp and
// /proc/net/tcp6 are read whole and searched with tcp_table.h; that costs
// about 2 µs per socket on the machine. Either way the owner is the UID of
// the matching socket, compared with geteuid(); a socket with inode 0 (closed
// by its process, in TIME-WAIT) names no owner. The process that holds a
// socket is found by its link "socket:[INODE]" among /proc/<pid>/fd/*.
// Windows: GetExtendedTcpTable (AF_INET, TCP_TABLE_OWNER_PID_ALL) gives the
// owning pid of the row with the same address pair (or of the listening
// row); OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) on it, OpenProcessToken
// (TOKEN_QUERY) and GetTokenInformation(TokenUser) give the owner's SID,
// compared with this process's token user (read once) by EqualSid;
// ConvertSidToStringSidW names it. Windows has no query for one connection:
// OwnerLookup::tables is that table, the other two the cheapest sound way,
// which is that table too except under Wine. Under Wine that table costs the
// search of every process's descriptors for every row (seconds with a
// thousand sockets open) and shows one Windows user for every process of a
// prefix; the Linux tables, read as Z:\proc\net\tcp and tcp6, are used
// instead when readable: the peer's (or listener's) Unix UID is compared with
// the UID of this process's own end of the connection. Without them, Wine's
// table: a row names its process only once that process has used the
// socket's Unix descriptor, so a listening socket is made to (a send of no
// bytes), and an open peer row without a process counts as this user's.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result.h"
#include "platform/net.h"

namespace vesk::platform {

struct SocketOwner {
  // False when no process holds the peer's socket any more (it was closed
  // and lingers in FIN-WAIT-2 or TIME-WAIT): such a socket names no user.
  bool held = true;
  bool same_user = false;  // the user this process runs as
  std::string user;        // for messages: "uid 1000" (POSIX), "SID S-1-5-21-…" (Windows)
};

// How the answer is found. Callers want `any`; the other two take one way
// only, for tests and benchmarks that compare them.
enum class OwnerLookup {
  any,     // the exact lookup, else the socket tables
  exact,   // the exact lookup only: an error where the system cannot make it
  tables,  // the socket tables only
};

// The owner of the socket at the other end of `conn`, an accepted or
// connected loopback connection; `held` false when the peer has closed its
// socket already. An error when the system cannot tell (a lookup failed, or
// the holding process or its token cannot be opened).
Result<SocketOwner> peer_owner(const Socket& conn, OwnerLookup how = OwnerLookup::any);

// Succeeds when the listening socket that `conn` (a connection this process
// made) reached is owned by this process's user, whatever address it is
// bound to (the loopback address, or the wildcard on the same port) and
// whichever of the user's processes holds it; the error says why not or what
// could not be checked.
Status check_listener_owner(const Socket& conn, OwnerLookup how = OwnerLookup::any);

}  // namespace vesk::platform
