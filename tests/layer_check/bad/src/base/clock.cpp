#include "base/clock.h"
#include "platform/clock.h"
#include <sys/time.h>
