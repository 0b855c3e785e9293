// Unit tests may include any layer.
#include "cli/cli.h"
#include "listener/listener.h"
  # include <Windows.h>
