#include "base/clock.h"
#include "platform/clock.h"
