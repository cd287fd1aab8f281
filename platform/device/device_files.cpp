// Files the virtual device and the card tool keep: written whole or not at all.
#include <cstdio>
#include <string>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

bool FormatCardImageFile(const std::string& path) {
  return WriteFileAtomically(path, [](FILE* f) {
    FILE* open = g_cardImage;
    g_cardImage = f;
    int r = McFormat();
    g_cardImage = open;
    return r == 0;
  });
}
