#include "checks.h"
#include "cli/cli.h"
