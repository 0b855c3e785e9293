#include "vesk/poll/send.h"
#include "vesk/relay/relay.h"
#include "common/base/clock.h"
#include <csignal>
#include <climits>
#include <string>
