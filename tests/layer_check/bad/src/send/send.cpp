#include "send/send.h"

  #  include "listener/stops.h"
