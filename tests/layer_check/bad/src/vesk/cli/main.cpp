#include "vesk/cli/cli.h"
#include "vesk/poll/listener.h"
#include "gtest_like.h"
#include <csignal>
#include <limits.h>
#include <string>
