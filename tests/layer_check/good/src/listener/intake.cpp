#include "listener/listener.h"
#include "send/send.h"
