// Cheat codes: the device's code list, its indexes and editing, merge,
// transfer and code files.
#pragma once

#include <cstdint>

#include "platform/win32/win32.h"

// Puts the code-list module back to its start values (tests).
void ResetCodeListState();
