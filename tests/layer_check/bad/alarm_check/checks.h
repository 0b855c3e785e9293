#pragma once
#include "vesk/poll/listener.h"
