// One TCP socket of this network namespace, looked up by its exact addresses
// through Linux's socket-diagnostics netlink family (NETLINK_SOCK_DIAG,
// inet_diag). Used by socket_owner-posix.cpp (the POSIX forms are built on
// Linux only).
#pragma once

#include <string>

#include "platform/tcp_table.h"

namespace vesk::platform {

struct DiagAnswer {
  enum Kind {
    found,        // `row` is the socket
    absent,       // the kernel knows no such socket
    unavailable,  // the kernel could not be asked or could not answer; `why`
  } kind = unavailable;
  TcpRow row;
  std::string why;
};

// The connection whose local end is `local` and remote end `remote` (any
// state but listening).
DiagAnswer diag_connection(const TcpEndpoint& local, const TcpEndpoint& remote);
// The listening socket bound to exactly `local`; a wildcard bind does not
// match.
DiagAnswer diag_listener(const TcpEndpoint& local);

}  // namespace vesk::platform
