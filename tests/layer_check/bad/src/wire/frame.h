// A directory missing from the table.
#pragma once
#include "send/send.h"
