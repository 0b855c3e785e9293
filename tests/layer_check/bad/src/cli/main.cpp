#include "cli/cli.h"
#include "listener/listener.h"
#include "gtest_like.h"
#include <csignal>
#include <limits.h>
#include <string>
#if defined(_WIN32) && !defined(NDEBUG)
#endif
#include <mswsock.h>
#ifdef __FreeBSD__
#endif
