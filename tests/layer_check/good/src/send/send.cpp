#include "send/send.h"
#include "message/wire.h"
#include "base/clock.h"
#include <csignal>
#include <climits>
#include <string>
// The same on _WIN32 and __linux__: a comment is not a question.
