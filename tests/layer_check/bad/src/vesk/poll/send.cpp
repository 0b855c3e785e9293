#include "vesk/poll/send.h"

  #  include "vesk/poll/listener_stops.h"
