// Unit tests may include any layer.
#include "vesk/cli/cli.h"
#include "vesk/poll/listener.h"
  # include <Windows.h>
