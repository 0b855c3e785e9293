#pragma once
#include "common/foundation/result.h"
#include "common/base/clock.h"
