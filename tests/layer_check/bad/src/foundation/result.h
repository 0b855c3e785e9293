// Includes nothing of ours.
#pragma once
#include <string>
