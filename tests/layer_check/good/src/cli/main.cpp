#include "cli/cli.h"
#include "listener/listener.h"
#include "gtest_like.h"
