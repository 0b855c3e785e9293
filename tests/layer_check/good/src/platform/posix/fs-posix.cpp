#include <fcntl.h>

#include "platform/fs.h"
#ifdef __linux__
#endif
