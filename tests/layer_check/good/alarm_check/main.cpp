#include "checks.h"
#include "vesk/cli/cli.h"
