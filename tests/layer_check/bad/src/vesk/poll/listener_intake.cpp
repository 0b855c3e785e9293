#include "vesk/poll/listener.h"
#include "vesk/poll/send.h"
