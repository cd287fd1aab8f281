// Reads every file of a full 8 MB card through the command link and the virtual
// device, and prints the rate as a ratio to the USB full-speed bulk ceiling.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "card_image_builder.h"
#include "device_commands.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

constexpr double kFullSpeedBytesPerSecond = 1216000.0;
constexpr int kSaves = 16;
// Per save: the clusters of its files and of its directory fill the card to the last few.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"icon.sys", 964}, {"view.ico", 30 * 1024 - 100}, {"DATA", 470 * 1024 - 17}};

}  // namespace

int main() {
  // The emulator traces its work on standard output; the figures go to the real one.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;

  ResetAllModuleState();
  VirtualDeviceHarness rig(false);
  {
    CardImageBuilder card(rig.CardPath());
    for (int s = 0; s < kSaves; ++s) {
      std::string save = "BESLES-5" + std::to_string(1000 + s) + "BENCH";
      card.AddSave(save);
      for (const auto& [name, size] : kFiles) card.AddFile(save, name, host::Pattern(size, s));
    }
  }
  rig.Start();

  if (host::CardStatus() != CARD_STATUS_CARD) return 1;
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  int files = 0;
  for (const CardDirEntry& save : host::List("")) {
    for (const CardDirEntry& file : host::List(save.name)) {
      bytes += host::ReadFile(file).size();
      ++files;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint32_t freeKB = host::FreeKB();
  rig.Stop();

  double rate = bytes / seconds;
  std::fprintf(out, "card_read: %d files, %llu bytes (card %u KB free) in %.3f s\n", files,
               static_cast<unsigned long long>(bytes), freeKB, seconds);
  std::fprintf(out, "card_read: %.0f bytes/s = %.2f x USB full speed (goal 1.0, aim 10); %.0f ns per byte\n", rate,
               rate / kFullSpeedBytesPerSecond, 1e9 / rate);
  return g_bCommError ? 1 : 0;
}
