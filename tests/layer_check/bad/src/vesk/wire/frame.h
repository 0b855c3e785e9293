// A directory missing from the table.
#pragma once
#include "vesk/poll/send.h"
