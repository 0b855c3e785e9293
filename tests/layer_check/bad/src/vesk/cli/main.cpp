#include "vesk/cli/cli.h"
#include "vesk/poll/listener.h"
#include "gtest_like.h"
#include <csignal>
#include <limits.h>
#include <string>
#if defined(_WIN32) && !defined(NDEBUG)
#endif
