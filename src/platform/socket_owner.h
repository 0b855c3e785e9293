// Who holds the far end of a loopback TCP connection. The trust boundary of
// the endpoint is the user: a listener reads only peers of its own user, and
// a sender writes only to an endpoint that its own user holds.
//
// POSIX (Linux): the kernel's socket tables /proc/net/tcp and /proc/net/tcp6,
// read afresh on every call and searched with tcp_table.h on both ends of the
// connection; the owner is the UID of the matching socket's inode, compared
// with geteuid(). The process that holds a socket is found by its link
// "socket:[INODE]" among /proc/<pid>/fd/*.
// Windows: GetExtendedTcpTable (AF_INET, TCP_TABLE_OWNER_PID_ALL) gives the
// owning pid of the row with the same address pair (or of the listening
// row); OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) on it, OpenProcessToken
// (TOKEN_QUERY) and GetTokenInformation(TokenUser) give the owner's SID,
// compared with this process's token user by EqualSid; ConvertSidToStringSidW
// names it.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/result.h"
#include "platform/net.h"

namespace vesk::platform {

struct SocketOwner {
  bool same_user = false;  // the user this process runs as
  std::string user;        // for messages: "uid 1000" (POSIX), "SID S-1-5-21-…" (Windows)
};

// The owner of the socket at the other end of `conn`, an accepted or
// connected loopback connection. An error when the system cannot tell, for
// example because the peer has already closed its socket.
Result<SocketOwner> peer_owner(const Socket& conn);

// Succeeds when the listening socket that `conn` (a connection this process
// made) reached is owned by this process's user and held by process `pid`;
// the error says which condition failed or could not be checked.
Status check_listener_holder(const Socket& conn, uint32_t pid);

}  // namespace vesk::platform
