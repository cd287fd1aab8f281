// Check-in of a save of 300,000 bytes of data from the virtual device's card into
// the save database, and its check-out back onto the card, through the program's
// own commands, the USB driver stand-in and the virtual device, on one CPU. Each
// is printed as a ratio to the time the same bytes take at the USB full-speed
// bulk ceiling; the database's commit to the disk is part of the check-in.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "app/main_frame.h"
#include "bench/bench_timing.h"
#include "card_image_builder.h"
#include "cpu_pin.h"
#include "device_commands.h"
#include "platform/device/virtual_device.h"
#include "platform/usbio/usbio.h"
#include "test_host.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {
constexpr size_t kSaveBytes = 300000;
constexpr const char* kFolder = "BASLUS-21050LUMIO";
constexpr double kBudgetSeconds = 3;
constexpr int kMaxRuns = 7;

std::vector<uint8_t> IconSys() {
  std::vector<uint8_t> b(964, 0);
  const std::string title = "BENCH SAVE", icon = "list.ico";
  std::copy(title.begin(), title.end(), b.begin() + 192);
  for (int k = 0; k < 3; ++k) std::copy(icon.begin(), icon.end(), b.begin() + 260 + 64 * k);
  return b;
}

void Report(FILE* out, const char* what, const std::vector<double>& seconds) {
  const double usb = kSaveBytes / kFullSpeedBytesPerSecond;
  const double best = *std::min_element(seconds.begin(), seconds.end());
  std::fprintf(out, "%s of %zu bytes on 1 CPU: best of %zu %.3f s = %.2f x USB full speed (median %.2f x; goal 1)%s\n",
               what, kSaveBytes, seconds.size(), best, usb / best, usb / Median(seconds),
               usb / best >= 1 ? "" : "  UNDER THE GOAL");
}
}  // namespace

int main() {
  // The program traces its work on standard output; the figures go to the real one.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  CpuPin pin(1);

  ResetAllModuleState();
  const fs::path dir = MakeTempDir("bench-checkin");
  const fs::path deviceDir = dir / "device";
  fs::create_directories(dir / "datacv");
  fs::create_directories(dir / "webcv");
  fs::create_directories(deviceDir);
  CardImageBuilder((deviceDir / "card.ps2").string())
      .AddSave(kFolder)
      .AddFile(kFolder, "icon.sys", IconSys())
      .AddFile(kFolder, "list.ico", host::Pattern(20000, 1))
      .AddFile(kFolder, "DATA", host::Pattern(kSaveBytes, 2));
  if (::chdir(dir.c_str()) != 0) return 1;
  std::snprintf(g_startDir, sizeof g_startDir, "%s", dir.c_str());
  UsbioSetDeviceProvider(CreateVirtualDeviceProvider(deviceDir.c_str()));

  int status = 0;
  {
    TestHost host;
    AfxSetHost(&host);
    CMainFrame frame;
    auto view = std::make_unique<CLumioView>();
    view->SetParentFrame(&frame);
    view->OnInitialUpdate();

    std::vector<double> checkIns, checkOuts;
    double spent = 0;
    while (checkIns.size() < kMaxRuns && (checkIns.empty() || spent < kBudgetSeconds)) {
      fs::remove(dir / "datacv" / "cheats.db");
      fs::remove(dir / "datacv" / "cheats2.db");
      view->ReadCardDirectory();
      g_bCardRead = 1;
      checkIns.push_back(Seconds([&] {
        view->CmdCheckIn("list=MEMC000&checkin.x=1");
        g_bCheckInArmed = 1;
        view->CmdCheckInDone("GAMENAME=Bench&GAMEDESC=Run&GAMENUM=000&end=1&done.x=1");
      }));
      view->LoadDatabaseHeaders();
      if (g_dbCount != 1 || g_dbIndex[0].length != SAVE_RECORD_HEADER_SIZE + CARD_ITEM_SIZE + kSaveBytes) {
        std::fprintf(out, "check-in did not store the save's data file alone\n");
        status = 1;
        break;
      }
      view->ReadCardDirectory();
      checkOuts.push_back(Seconds([&] { view->CmdCheckOut("list=MCDAT000&checkout.x=1"); }));
      spent += checkIns.back() + checkOuts.back();
    }
    if (!host.messages.empty()) {
      std::fprintf(out, "unexpected message: %s\n", host.messages[0].text.c_str());
      status = 1;
    }
    if (status == 0) {
      Report(out, "check-in", checkIns);
      Report(out, "check-out", checkOuts);
    }
    view.reset();
    AfxSetHost(nullptr);
  }
  UsbioSetDeviceProvider(nullptr);
  ResetAllModuleState();
  // What was checked in came back: the card holds the data it started with.
  if (status == 0 && CardImageBuilder((deviceDir / "card.ps2").string(), false).ReadFile(kFolder, "DATA") !=
                         host::Pattern(kSaveBytes, 2)) {
    std::fprintf(out, "check-out did not write the checked-in data back\n");
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
