// Reads every file of a full 8 MB card through the command link and the virtual
// device on one CPU, on two and on all of them, and prints each rate as a ratio
// to the USB full-speed bulk ceiling, with the cost of the emulator's channel alone.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "card_image_builder.h"
#include "cpu_pin.h"
#include "device_commands.h"
#include "emulator/emulator.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

constexpr int kSaves = 16;
// Per save: the clusters of its files and of its directory fill the card to the last few.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"icon.sys", 964}, {"view.ico", 30 * 1024 - 100}, {"DATA", 470 * 1024 - 17}};
// Reads are repeated while they take less than this in all, at most kMaxRuns times.
constexpr double kBudgetSeconds = 3;
constexpr int kMaxRuns = 5;

// One file read straight over the emulator's channel, without the link and the device;
// the best of a few reads.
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
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    put(CMD_READ_FILE);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof file; ++i) {
      BYTE b = reinterpret_cast<const BYTE*>(&file)[i];
      sum = sum * 2 + b;
      put(b);
    }
    for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<BYTE>(sum >> shift));
    for (int i = 0; i < 4; ++i) get();
    double ns = 1e9 * Seconds([&] {
      for (uint32_t i = 0; i < file.length; ++i) get();
    });
    if (run == 0 || ns < best) best = ns;
    for (int i = 0; i < 4; ++i) get();
    for (int i = 0; i < 4; ++i) put(0);
  }
  StopEmulator();
  return best / file.length;
}

std::string SaveName(int s) { return "BESLES-5" + std::to_string(1000 + s) + "BENCH"; }

struct CardRead {
  uint64_t bytes = 0;
  int files = 0;
  double seconds = 0;
  bool right = true;
};

// Every file of the card, through the link and a device started for this read; the
// bytes are compared with what the card was built from after the clock stopped.
CardRead ReadWholeCard(VirtualDeviceHarness& rig) {
  CardRead read;
  rig.Start();
  if (host::CardStatus() != CARD_STATUS_CARD) return read;
  std::vector<std::pair<std::string, std::vector<BYTE>>> files;
  read.seconds = Seconds([&] {
    for (const CardDirEntry& save : host::List("")) {
      for (const CardDirEntry& file : host::List(save.name)) {
        files.emplace_back(std::string(save.name) + "/" + file.name, host::ReadFile(file));
        read.bytes += files.back().second.size();
        ++read.files;
      }
    }
  });
  rig.Stop();
  read.right = files.size() == kSaves * kFiles.size();
  for (int s = 0; s < kSaves; ++s)
    for (const auto& [name, size] : kFiles)
      read.right = read.right && std::find(files.begin(), files.end(),
                                           std::pair{SaveName(s) + "/" + name, host::Pattern(size, s)}) != files.end();
  return read;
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
      std::string save = SaveName(s);
      card.AddSave(save);
      for (const auto& [name, size] : kFiles) card.AddFile(save, name, host::Pattern(size, s));
    }
  }
  rig.Start();
  uint32_t freeKB = host::FreeKB();
  CardDirEntry largest = host::Find(host::List("")[0].name, "DATA");
  rig.Stop();

  std::fprintf(out, "card_read: %d CPUs available; the card has %u KB free\n", CpuPin(0).cpus(), freeKB);
  struct Setting {
    int cpus;
    double goal;
  };
  for (Setting setting : {Setting{1, 2}, Setting{2, 5}, Setting{0, 10}}) {
    CpuPin pin(setting.cpus);
    const int cpus = pin.cpus();
    std::vector<double> rates;
    CardRead read;
    double spent = 0;
    while (rates.size() < kMaxRuns && (rates.empty() || spent < kBudgetSeconds)) {
      read = ReadWholeCard(rig);
      if (read.seconds <= 0 || g_bCommError || !read.right) {
        std::fprintf(out, "card_read: the card did not read back as it was built\n");
        return 1;
      }
      spent += read.seconds;
      rates.push_back(read.bytes / read.seconds);
    }
    const double best = *std::max_element(rates.begin(), rates.end());
    const double median = Median(rates);
    const double channelNs = ChannelNanosecondsPerByte(rig.CardPath(), largest);
    std::fprintf(out,
                 "card_read on %d CPU%s: %d files, %llu bytes; best of %zu reads %.3f s = %.2f x USB full speed "
                 "(median %.2f x; goal %.0f)%s; channel alone %.1f ns per byte\n",
                 cpus, cpus == 1 ? "" : "s", read.files, static_cast<unsigned long long>(read.bytes), rates.size(),
                 read.bytes / best, best / kFullSpeedBytesPerSecond, median / kFullSpeedBytesPerSecond, setting.goal,
                 best / kFullSpeedBytesPerSecond >= setting.goal ? "" : "  UNDER THE GOAL", channelNs);
  }
  return 0;
}
