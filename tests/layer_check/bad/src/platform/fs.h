#pragma once
#include "foundation/result.h"
#include "base/clock.h"
