#pragma once
#include "foundation/result.h"
#include "common/base/clock.h"
