// Reads every file of a full 8 MB card through the command link and the virtual
// device, and prints the rate as a ratio to the USB full-speed bulk ceiling.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "card_image_builder.h"
#include "device_commands.h"
#include "emulator/emulator.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

constexpr double kFullSpeedBytesPerSecond = 1216000.0;
constexpr int kSaves = 16;
// Per save: the clusters of its files and of its directory fill the card to the last few.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"icon.sys", 964}, {"view.ico", 30 * 1024 - 100}, {"DATA", 470 * 1024 - 17}};

// One file read straight over the emulator's channel, without the link and the device.
double ChannelNanosecondsPerByte(const std::string& image, const CardDirEntry& file) {
  if (McOpenImage(image.c_str()) != 0) return 0;
  StartEmulator();
  auto put = [](BYTE b) { EmulatorPeerPut(b); };
  auto get = [] {
    BYTE b = 0;
    EmulatorPeerGet(&b);
    return b;
  };
  put(CMD_CARD_STATUS);
  for (int i = 0; i < 4; ++i) get();
  put(CMD_READ_FILE);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof file; ++i) {
    BYTE b = reinterpret_cast<const BYTE*>(&file)[i];
    sum = sum * 2 + b;
    put(b);
  }
  for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<BYTE>(sum >> shift));
  for (int i = 0; i < 4; ++i) get();
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < file.length; ++i) get();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 4; ++i) get();
  for (int i = 0; i < 4; ++i) put(0);
  StopEmulator();
  return ns / file.length;
}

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
  CardDirEntry largest = host::Find(host::List("")[0].name, "DATA");
  rig.Stop();
  double channelNs = ChannelNanosecondsPerByte(rig.CardPath(), largest);

  double rate = bytes / seconds;
  std::fprintf(out, "card_read: %d files, %llu bytes (card %u KB free) in %.3f s\n", files,
               static_cast<unsigned long long>(bytes), freeKB, seconds);
  std::fprintf(out, "card_read: %.0f bytes/s = %.2f x USB full speed (goal 1.0, aim 10); %.0f ns per byte\n", rate,
               rate / kFullSpeedBytesPerSecond, 1e9 / rate);
  std::fprintf(out, "card_read: the emulator's channel alone: %.0f ns per byte handed over\n", channelNs);
  return g_bCommError ? 1 : 0;
}
