// Speaking to the service manager that started this process (systemd), for a
// program run as a service: readiness, and whether a stream goes to the
// journal. Neither needs libsystemd: both read what systemd passes in the
// environment. Windows has no such manager: nothing is sent, no stream is
// the journal.
#pragma once

#include <cstdio>

namespace vesk::platform {

// Tells the manager that the service is ready (Type=notify): one datagram
// "READY=1" to the AF_UNIX socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without NOTIFY_SOCKET, or when
// the datagram cannot be sent, nothing happens: a manager that waits for it
// then reports the start as failed, which is the truth.
void notify_ready();

// True when the stream is the journal's: JOURNAL_STREAM ("<device>:<inode>")
// names the file the stream writes to. Lines written there may start with a
// syslog priority ("<3>") and carry no terminal colour codes.
bool is_journal_stream(std::FILE* stream);

}  // namespace vesk::platform
