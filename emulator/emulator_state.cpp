// Placeholder: the emulator lands with its own issue.
#include "emulator/emulator.h"

FILE* g_cardImage = nullptr;
BYTE* g_cardImageBuf = nullptr;
HANDLE g_hEmuHostEvent = nullptr;
HANDLE g_hEmuDeviceEvent = nullptr;
