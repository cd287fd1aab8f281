// The libusb back end, unchanged, over the real libusb and emulated USB device
// files: enumeration, open and claim errors, the card commands end to end with
// the virtual device behind the bulk endpoints, time-outs and unplugging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "emulated_usb_bus.h"
#include "emulator/emulator.h"
#include "link/link.h"
#include "platform/device/virtual_device.h"
#include "scripted_usb_device.h"
#include "tests/database/save_file_builder.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

const UsbDeviceSpec kTarrow{0x0547, 0x2720, {{0x82, kBulk}, {0x02, kBulk}}, ""};
const UsbDeviceSpec kCable{0x067B, 0x25A1, {{0x83, kBulk}, {0x02, kBulk}}, ""};

const char kSave[] = "BASLUS-21050";
const char kOther[] = "BESLES-50000";

// A device that has not answered within a real second is broken: fail, and let
// the remaining slices time out at once.
DWORD OneRealSecond(HANDLE event, DWORD ms) {
  DWORD result = WaitForSingleObject(event, ms);
  if (result == WAIT_TIMEOUT && !Win32InstantTimeouts()) {
    ADD_FAILURE() << "the device did not answer within a second";
    Win32SetInstantTimeouts(true);
  }
  return result;
}

std::string Join(const std::vector<UsbRequestRecord>& requests) {
  std::string s;
  for (const auto& r : requests) s += std::to_string(r.device) + ": " + r.name + "\n";
  return s;
}

class RealLibusbTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    testDir = std::filesystem::current_path();
    bus = std::make_unique<EmulatedUsbBus>();
    ASSERT_TRUE(EmulatedUsbBus::PreloadActive())
        << "this program needs LD_PRELOAD=libumockdev-preload.so.0 (ctest sets it)";
    handlesBefore = Win32OpenHandleCount();
  }
  void TearDown() override {
    CaptureOutput([] { UsbClose(); });
    // The device list start-up keeps.
    CUsbDevice::DestroyDeviceList(g_hDevList);
    g_hDevList = nullptr;
    std::filesystem::current_path(testDir);
    UsbioSetDeviceProvider(nullptr);  // the libusb context ends here
    StopDevice();
    EXPECT_EQ(bus->Unanswered().size(), 0u) << Join(bus->Unanswered());
    EXPECT_EQ(bus->Flying(), 0) << Join(bus->Requests());
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
    bus.reset();
    Win32SetInstantTimeouts(false);
    Win32SetFixedSystemTime(nullptr);
    ViewFixture::TearDown();
    std::error_code ec;
    if (!cardDir.empty()) std::filesystem::remove_all(cardDir, ec);
  }

  void InstallLibusb() { UsbioSetDeviceProvider(CreateLibusbDeviceProvider()); }

  // A virtual device on a card with two saves; its folder is cardDir.
  std::shared_ptr<VirtualDevice> StartDevice() {
    if (cardDir.empty()) {
      cardDir = MakeTempDir("usb-card");
      CardImageBuilder((cardDir / "card.ps2").string())
          .AddSave(kSave)
          .AddFile(kSave, "icon.sys", IconSysBytes("MY SAVE DATA", "list.ico", "list.ico", "list.ico"))
          .AddFile(kSave, "list.ico", Fill(2000, 1))
          .AddFile(kSave, "DATA", Fill(5000, 2))
          .AddFile(kSave, "OTHER", Fill(7, 3))
          .AddSave(kOther)
          .AddFile(kOther, "KEEP", Fill(3000, 4));
    }
    device = OpenVirtualDevice(cardDir.c_str());
    return device;
  }
  void StopDevice() {
    device.reset();
    StopEmulator();
  }

  // The device answers from its own thread: waits are real and end as soon as it answers.
  void RealWaits() {
    Win32SetInstantTimeouts(false);
    SetUsbWait(OneRealSecond);
  }

  // Start-up as the program runs it in its folder: enumeration, open, reset, open.
  // Returns its output but the folder's name, and says so when it ended the program.
  std::string StartUp() {
    RealWaits();
    std::filesystem::current_path(dir);
    bool ended = false;
    std::string out = CaptureOutput([&] {
      try {
        view->OnInitialUpdate();
      } catch (const ProcessEnded&) {
        ended = true;
      }
    });
    const std::string folder = dir.string() + "\n";
    if (out.size() >= folder.size() && out.compare(out.size() - folder.size(), folder.size(), folder) == 0)
      out.erase(out.size() - folder.size());
    return ended ? out + "(the program ended)\n" : out;
  }

  // Command, verdict, then the u32 status of the reply.
  uint32_t StatusOf(BYTE command) {
    SendCommand(command);
    EXPECT_EQ(EndSend(), 0);
    return ReceiveLong();
  }

  std::vector<uint16_t> PresentedDevices() {
    CUsbDevice dev;
    std::vector<uint16_t> ids;
    for (int i = 0; dev.Open(i, nullptr, nullptr) == 0; ++i) {
      BYTE d[18] = {};
      EXPECT_EQ(dev.GetDeviceDescriptor(d), 0u);
      ids.push_back(static_cast<uint16_t>(d[8] | (d[9] << 8)));
      ids.push_back(static_cast<uint16_t>(d[10] | (d[11] << 8)));
      dev.Close();
    }
    return ids;
  }

  bool Requested(int device, const std::string& name) {
    for (const auto& r : bus->Requests())
      if (r.device == device && r.name == name) return true;
    return false;
  }

  std::unique_ptr<EmulatedUsbBus> bus;
  std::shared_ptr<VirtualDevice> device;
  std::filesystem::path cardDir;
  std::filesystem::path testDir;
  int handlesBefore = 0;
};

// Of the vendor 0x0547 only the Tarrow's product; of the vendor 0x067b only a
// cable of the link: bulk endpoints 0x83 and 0x02 and no kernel driver.
TEST_F(RealLibusbTest, EnumerationFindsTheTarrowAndTheCableOnly) {
  const int tarrow = bus->Plug(kTarrow);
  const int ezusb = bus->Plug({0x0547, 0x1002, {{0x82, kBulk}, {0x02, kBulk}}, ""});
  const int serial = bus->Plug({0x067B, 0x2303, {{0x81, kInterrupt}, {0x02, kBulk}, {0x83, kBulk}}, "pl2303"});
  const int disk = bus->Plug({0x067B, 0x2773, {{0x81, kBulk}, {0x02, kBulk}}, ""});
  const int interrupt = bus->Plug({0x067B, 0x0001, {{0x83, kInterrupt}, {0x02, kBulk}}, ""});
  const int cable = bus->Plug(kCable);
  bus->Plug({0x046D, 0xC52B, {{0x81, kInterrupt}}, ""});
  InstallLibusb();
  std::vector<uint16_t> ids = PresentedDevices();
  ASSERT_EQ(ids.size(), 4u);
  if (ids[0] != 0x0547) std::swap_ranges(ids.begin(), ids.begin() + 2, ids.begin() + 2);  // libusb's order
  EXPECT_EQ(ids, (std::vector<uint16_t>{0x0547, 0x2720, 0x067B, 0x25A1}));

  // The serial adapter was asked for its driver and left alone; nothing was claimed
  // while looking.
  EXPECT_TRUE(Requested(serial, "getdriver pl2303"));
  EXPECT_TRUE(Requested(cable, "getdriver"));
  for (int d : {tarrow, ezusb, serial, disk, interrupt, cable}) EXPECT_FALSE(Requested(d, "claim 0")) << d;
}

// A cable of the link opens with read endpoint 0x83 and carries the commands.
TEST_F(RealLibusbTest, ACableOpensOn83And02AndCarriesTheLink) {
  const int cable = bus->Plug(kCable, StartDevice());
  InstallLibusb();
  InstallWebContent();
  EXPECT_EQ(StartUp(), "");
  EXPECT_EQ(g_readEndpoint, 0x83);
  EXPECT_TRUE(Requested(cable, "claim 0"));
  EXPECT_TRUE(Requested(cable, "reset"));
  EXPECT_EQ(StatusOf(CMD_CARD_STATUS), CARD_STATUS_CARD);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  EXPECT_EQ(g_bCommError, 0);
  EXPECT_TRUE(Requested(cable, "submit 0x83 4096"));
  // A message that ends on a block's end is closed by an empty write.
  BYTE none[1] = {};
  EXPECT_EQ(UsbWrite(none, 0), 0);
  EXPECT_TRUE(Requested(cable, "submit 0x02 0"));
}

TEST_F(RealLibusbTest, AccessAndBusyErrorsSayWhatToDo) {
  struct Case {
    const char* name;
    UsbDeviceSpec spec;
    bool denied;
    int claimError;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"denied",
       kTarrow,
       true,
       0,
       {"Cannot open the USB device 0547:2720 (bus 001, device 002): permission denied.\n",
        "/etc/udev/rules.d/70-tarrow.rules",
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"0547\", ATTR{idProduct}==\"2720\", "
        "TAG+=\"uaccess\"\n",
        "Cannot open USBIO.SYS."}},
      {"cable denied",
       kCable,
       true,
       0,
       {"Cannot open the USB device 067b:25a1 (bus 001, device 002): permission denied.\n",
        "ATTR{idVendor}==\"067b\", ATTR{idProduct}==\"25a1\", TAG+=\"uaccess\"\n", "Cannot open USBIO.SYS."}},
      {"busy",
       kTarrow,
       false,
       EBUSY,
       {"The USB device 0547:2720 (bus 001, device 002) is busy: another program or a kernel driver holds it.\n",
        "Cannot configure the USB device. Error 0xE0000400."}},
      // Held by another program, a cable's driver is "usbfs": it is still taken for a cable.
      {"cable busy",
       kCable,
       false,
       EBUSY,
       {"The USB device 067b:25a1 (bus 001, device 002) is busy", "Cannot configure the USB device. Error 0xE0000400."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus.reset();  // one test bed at a time
    bus = std::make_unique<EmulatedUsbBus>();
    const int d = bus->Plug(c.spec);
    if (c.denied) bus->SetFileMode(d, 0);
    bus->SetClaimError(d, c.claimError);
    InstallLibusb();
    g_readEndpoint = c.spec.vendor == 0x067B ? 0x83 : 0x82;
    int result = -2;
    const std::string out = CaptureOutput([&] { WithoutRootFileAccess([&] { result = UsbOpen(); }); });
    EXPECT_EQ(result, 0);
    for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << s << "\nin:\n" << out;
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
    UsbioSetDeviceProvider(nullptr);
  }
}

// What a card read, a check-in and a check-out leave behind.
struct Outcome {
  std::vector<std::string> directory;
  Bytes database;
  Bytes card;
  std::vector<std::string> messages;
  bool operator==(const Outcome&) const = default;
};

// libusb claims the interface again after a reset; when another program took the
// device in between, start-up says so and the link stays closed.
TEST_F(RealLibusbTest, ADeviceTakenDuringTheResetIsReportedBusy) {
  const int tarrow = bus->Plug(kTarrow);
  bus->SetClaimError(tarrow, EBUSY, true);
  InstallLibusb();
  InstallWebContent();
  const std::string out = StartUp();
  for (const char* says : {"Cannot reset the USB device. Error 0xE000100A.\n",
                           "The USB device 0547:2720 (bus 001, device 002) is busy: another program or a kernel "
                           "driver holds it.\n",
                           "Cannot configure the USB device. Error 0xE0000400."})
    EXPECT_NE(out.find(says), std::string::npos) << says << "\nin:\n" << out;
  EXPECT_TRUE(Requested(tarrow, "disconnect-claim 0"));
  BYTE buf[LINK_BLOCK_SIZE];
  EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(UsbRead(buf), -1); }),
            "Read from USB device returned with error code 0x00000006.\n");
}

// The offset where two files first differ (their common length when one is longer); -1: the same.
long FirstDifference(const Bytes& a, const Bytes& b) {
  auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return m.first == a.end() && m.second == b.end() ? -1 : m.first - a.begin();
}

// A database (its record count, then the records) whose save items have no handle
// of the run that wrote them.
Bytes WithoutHandles(Bytes db) {
  constexpr size_t kHandle = offsetof(SaveRecordHeader, save) + offsetof(CardItem, children);
  for (size_t at = sizeof(uint32_t); at + sizeof(SaveRecordHeader) <= db.size();) {
    std::fill_n(db.begin() + static_cast<long>(at + kHandle), sizeof(uint32_t), 0);
    uint32_t length;
    std::memcpy(&length, &db[at + offsetof(SaveRecordHeader, length)], sizeof length);
    if (length == 0) break;
    at += length;
  }
  return db;
}

// A database record for the first save, with other files than the card holds.
Bytes SeedDatabase() {
  RecordPlan record;
  record.folder = kSave;
  record.title = "MY SAVE DATA";
  record.files = {{"DATA", Fill(9000, 7)}, {"NEW", Fill(300, 8)}};
  return BuildSaveFile({record});
}

class RealLibusbEndToEndTest : public RealLibusbTest {
 protected:
  // The card read, the check-in of the first save and the check-out of the seeded
  // record, on the running link.
  Outcome Run() {
    Outcome o;
    view->ReadCardDirectory();
    for (int i = 0; i < g_cardItemCount; ++i) o.directory.push_back(g_cardItems[i]->entry.name);
    g_bCardRead = 1;
    EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
    g_bCheckInArmed = 1;
    EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=Start&GAMENUM=000&end=1&done.x=1"));
    o.database = ReadFileBytes(Path("datacv/cheats.db"));
    view->LoadDatabaseHeaders();
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
    o.messages = host.MessageTexts();
    return o;
  }
};

TEST_F(RealLibusbEndToEndTest, CardReadCheckInAndCheckOutAreByteForByteThoseOfTheVirtualDevice) {
  // The check-out sets the card's clock from the PC's.
  SYSTEMTIME now{2024, 5, 0, 17, 10, 30, 15, 0};
  Win32SetFixedSystemTime(&now);
  StartDevice();
  StopDevice();
  const std::filesystem::path twin = MakeTempDir("usb-twin");
  std::filesystem::copy_file(cardDir / "card.ps2", twin / "card.ps2");

  // The virtual device on its own, its bulk endpoints straight under the link.
  WriteBytes(Path("datacv/cheats.db"), SeedDatabase());
  Outcome expected;
  {
    VirtualDeviceHarness rig(twin);
    rig.Start();
    expected = Run();
    rig.Stop();
  }
  expected.card = ReadFileBytes(twin / "card.ps2");
  std::filesystem::remove_all(twin);
  ASSERT_EQ(expected.directory.size(), 2u);
  ASSERT_TRUE(expected.messages.empty()) << expected.messages[0];

  // The same through the real libusb and the device's file.
  ViewFixture::TearDown();
  ViewFixture::SetUp();
  WriteBytes(Path("datacv/cheats.db"), SeedDatabase());
  const int tarrow = bus->Plug(kTarrow, StartDevice());
  InstallLibusb();
  InstallWebContent();
  EXPECT_EQ(StartUp(), "");
  Outcome actual = Run();
  CaptureOutput([] { UsbClose(); });
  StopDevice();
  actual.card = ReadFileBytes(cardDir / "card.ps2");
  EXPECT_EQ(actual.directory, expected.directory);
  EXPECT_EQ(actual.messages, expected.messages);
  EXPECT_EQ(FirstDifference(WithoutHandles(actual.database), WithoutHandles(expected.database)), -1);
  EXPECT_EQ(FirstDifference(actual.card, expected.card), -1);
  EXPECT_TRUE(Requested(tarrow, "submit 0x82 4096"));
  EXPECT_TRUE(Requested(tarrow, "submit 0x02 4096"));
}

// Counts the one-second slices that timed out. A slice times out at once while the
// silent device holds a read; until then a wait ends when the transfer does.
EmulatedUsbBus* g_bus = nullptr;
VirtualDevice* g_silent = nullptr;
int g_slices = 0;
DWORD WaitForSilentRead(HANDLE event, DWORD ms) {
  for (int i = 0; i < 100; ++i) {
    if (!g_silent->Answering() && g_bus->Pending(0, 0x82) > 0) {
      ++g_slices;
      return WAIT_TIMEOUT;
    }
    if (WaitForSingleObject(event, 10) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
  }
  ADD_FAILURE() << "a transfer did not end within a second";
  return WAIT_FAILED;
}

// The read gives up after its slices without a real wait, libusb discards its
// URB, and the link goes on once the device answers again.
TEST_F(RealLibusbTest, ASilentDeviceTimesOutAtOnceAndTheLinkGoesOn) {
  const int tarrow = bus->Plug(kTarrow, StartDevice());
  InstallLibusb();
  InstallWebContent();
  EXPECT_EQ(StartUp(), "");
  device->AimFault({DeviceFaultKind::kStopAnswering, CMD_CARD_STATUS, 1});
  g_bus = bus.get();
  g_silent = device.get();
  g_slices = 0;
  SetUsbWait(WaitForSilentRead);
  std::string out = CaptureOutput([&] {
    SendCommand(CMD_CARD_STATUS);
    EndSend();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(g_bCommError, 1);
  EXPECT_EQ(g_slices, 31);
  EXPECT_EQ(g_readTimeouts, 0);
  EXPECT_TRUE(Requested(tarrow, "discard 0x82")) << Join(bus->Requests());
  EXPECT_EQ(bus->Flying(), 0);

  device->StopAnswering(false);
  g_bCommError = 0;
  RealWaits();
  EXPECT_EQ(StatusOf(CMD_CARD_STATUS), CARD_STATUS_CARD);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  EXPECT_EQ(g_bCommError, 0);

  // While a file is added, a read is given up only after 120 slices.
  device->StopAnswering(true);
  SetUsbWait(WaitForSilentRead);
  g_slices = 0;
  CaptureOutput([&] {
    SendCommand(CMD_ADD_FILE);
    EndSend();
  });
  EXPECT_EQ(g_bCommError, 1);
  EXPECT_EQ(g_slices, 120);
  EXPECT_EQ(bus->Flying(), 0);
}

// Pulled out in the middle of a check-out: the program says so and ends, the
// database and the card's other save are as they were and each file of the save
// is its old or its new self; plugged in again, start-up finds it.
TEST_F(RealLibusbTest, AnUnpluggedDeviceIsReportedLosesNothingAndIsFoundAgain) {
  StartDevice();
  StopDevice();
  const std::map<std::string, Bytes> before = CardImageBuilder((cardDir / "card.ps2").string(), false).Files();
  WriteBytes(Path("datacv/cheats.db"), SeedDatabase());
  const Bytes database = ReadFileBytes(Path("datacv/cheats.db"));
  const int tarrow = bus->Plug(kTarrow, StartDevice());
  InstallLibusb();
  InstallWebContent();
  EXPECT_EQ(StartUp(), "");
  view->ReadCardDirectory();
  g_bCardRead = 1;
  view->LoadDatabaseHeaders();

  device->OnSilenced([&] { bus->Unplug(tarrow); });
  device->AimFault({DeviceFaultKind::kStopAnswering, CMD_ADD_FILE, 1});
  bool ended = false;
  const std::string out = CaptureOutput([&] {
    try {
      view->RestoreSavesToCard("list=MCDAT000&checkout.x=1");
    } catch (const ProcessEnded&) {
      ended = true;
    }
  });
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("from USB device returned with error code 0xE000100A.\n"), std::string::npos) << out;
  ASSERT_FALSE(host.MessageTexts().empty());
  EXPECT_EQ(host.MessageTexts().back(), "Communication error");
  EXPECT_EQ(bus->Flying(), 0);
  EXPECT_EQ(ReadFileBytes(Path("datacv/cheats.db")), database);

  // Plugged in again: the next start-up finds it at its new address, without a word of
  // its own on standard output (the device's trace aside), and names what the card lacks.
  device->StopAnswering(false);
  bus->Replug(tarrow);
  host.messages.clear();
  const std::string again = StartUp();
  for (const char* diagnostic : {"USB", "error", "Cannot", "(the program ended)"})
    EXPECT_EQ(again.find(diagnostic), std::string::npos) << again;
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"A check-out onto the memory card was cut off before it "
                                                          "ended. These files are missing from the memory card: DATA "
                                                          "of the save \"MY SAVE DATA\". Checking the save out "
                                                          "again restores them."});
  view->ReadCardDirectory();
  EXPECT_EQ(g_cardItemCount, 2);
  CaptureOutput([] { UsbClose(); });
  StopDevice();

  const std::map<std::string, Bytes> after = CardImageBuilder((cardDir / "card.ps2").string(), false).Files();
  for (const auto& [name, data] : before) {
    if (name.rfind(kOther, 0) != 0) continue;
    EXPECT_EQ(after.at(name), data) << name;
  }
  for (const auto& [name, data] : after) {
    if (name.rfind(kSave, 0) != 0) continue;
    const std::string file = name.substr(sizeof kSave);
    auto old = before.find(name);
    const bool isOld = old != before.end() && old->second == data;
    const bool isNew = (file == "DATA" && data == Fill(9000, 7)) || (file == "NEW" && data == Fill(300, 8));
    EXPECT_TRUE(isOld || isNew) << name;
  }
}

}  // namespace
