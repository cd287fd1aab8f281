// Device emulator and card-image file system: the device side of the
// command protocol, served from a raw PlayStation 2 memory-card image.
#pragma once

#include <cstdio>

#include "link/link.h"

// The open card image, the in-memory image and the emulator channel's two events.
extern FILE* g_cardImage;
extern BYTE* g_cardImageBuf;
extern HANDLE g_hEmuHostEvent;
extern HANDLE g_hEmuDeviceEvent;
