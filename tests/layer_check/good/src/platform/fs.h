#pragma once
#include "common/foundation/result.h"
