#include <fcntl.h>

#include "platform/fs.h"
