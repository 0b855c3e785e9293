#pragma once
#include "listener/listener.h"
