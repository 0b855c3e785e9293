// Platform unit tests may use the system directly.
#include <unistd.h>

#include "platform/fs.h"
