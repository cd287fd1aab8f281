// Files the virtual device and the card tool keep: written whole or not at all.
#include <cstdio>
#include <string>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

bool FormatCardImageFile(const std::string& path) {
  // A journal beside the old image would be replayed onto the new one: finish it
  // first, or drop it when there is no image left to finish.
  if (CardJournalRecover(path.c_str()) < 0) std::remove((path + ".journal").c_str());
  return WriteFileAtomically(path, [](FILE* f) {
    FILE* open = g_cardImage;
    g_cardImage = f;
    int r = McFormat();
    g_cardImage = open;
    return r == 0;
  });
}
