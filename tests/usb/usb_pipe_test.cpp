/*
 * Tests UsbOpen, UsbRead, UsbWrite, UsbResetDevice and UsbClose over the scripted device, with
 * waits measured in one-second slices. SetUsbWait routes every wait through CountingWait, which
 * counts slices in the shared g_clock and completes the oldest held transfer at a chosen slice, so
 * a test sets how long a transfer appears to take. The fixture's instant timeouts keep such waits
 * from taking real time. The tests cover opening and binding, printed failures that close the
 * link, per-direction slice allowances and give-ups, and the larger allowance after CMD_ADD_FILE.
 * They also cover waiting for late cancellations, hard errors, and a driver whose requests
 * complete later on other threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "link/link.h"
#include "scripted_usb_device.h"

namespace {

// Counts the one-second slices of the current transfer; the held transfer
// completes just before the wait of slice completeAt (0: never).
struct SliceClock {
  int slices = 0;
  // The count is raised before it is compared, so the first slice is 1 and a completeAt of 0 never
  // matches.
  int completeAt = 0;
  uint32_t status = 0;
  ScriptedUsbDevice* device = nullptr;
};
// Global so that CountingWait, which receives only the event and the time, can reach it.
SliceClock g_clock;

DWORD CountingWait(HANDLE event, DWORD ms) {
  ++g_clock.slices;
  // With completeAt 2, the first slice times out and the transfer completes just before the second
  // slice's wait.
  if (g_clock.slices == g_clock.completeAt) g_clock.device->CompleteHeld({0x11}, g_clock.status);
  return WaitForSingleObject(event, ms);
}

class UsbPipeTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    SetUsbWait(CountingWait);
    // Points the clock at the fixture's device; a test that replaces device must point it again.
    g_clock = SliceClock{0, 0, 0, device.get()};
  }

  void Open(int readEndpoint = 0x82) {
    // UsbOpen reads g_readEndpoint to choose the read pipe.
    g_readEndpoint = readEndpoint;
    int result = -2;
    // A successful open prints nothing.
    EXPECT_EQ(CaptureOutput([&] { result = UsbOpen(); }), "");
    EXPECT_EQ(result, 0);
  }

  // One transfer in a direction; slices it waited are in g_clock.slices.
  int Transfer(bool read, int completeAt = 0, uint32_t status = 0) {
    // Only the slice count is reset per transfer; g_readTimeouts and g_writeTimeouts carry over
    // between transfers.
    g_clock.slices = 0;
    g_clock.completeAt = completeAt;
    g_clock.status = status;
    // A read uses the whole LINK_BLOCK_SIZE buffer; a write always sends 10 bytes.
    return read ? UsbRead(buf) : UsbWrite(buf, 10);
  }

  BYTE buf[LINK_BLOCK_SIZE] = {};
};

TEST_F(UsbPipeTest, OpenFindsConfiguresAndBindsTheReadPipeAndPipe02) {
  struct Case {
    uint16_t vendor;
    uint8_t readEndpoint;
  };
  for (Case c : {Case{0x0547, 0x82}, Case{0x067B, 0x83}}) {
    SCOPED_TRACE(c.readEndpoint);
    auto dev = std::make_shared<ScriptedUsbDevice>(c.vendor, 0x2720, std::set<uint8_t>{c.readEndpoint, 0x02});
    InstallDevices({dev});
    Open(c.readEndpoint);
    // An open link is seen to hold two handles more than the baseline, and UsbClose releases both.
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore + 2);
    EXPECT_EQ(dev->configures, 1);
    // UsbOpen configures the device with a maximum transfer size of 4096.
    EXPECT_EQ(dev->lastMaxTransferSize, 4096u);
    dev->QueueRead({1, 2, 3});
    EXPECT_EQ(UsbRead(buf), 3);
    EXPECT_EQ(UsbWrite(buf, 2), 2);
    ASSERT_EQ(dev->writes.size(), 1u);
    // Writes go out on endpoint 0x02 whichever read pipe was bound.
    EXPECT_EQ(dev->writes[0].first, 0x02);
    UsbClose();
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
  }
}

TEST_F(UsbPipeTest, EveryFailingOpenStepIsPrintedAndClosesTheLink) {
  const char* bindText =
      "Cannot bind the USB pipe. Error 0xE0001013. Check:\n1. Is the endpoint address valid?\n2. Is the pipe "
      "bound by another application?\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int result;
    std::string output;
  };
  const Case cases[] = {
      {"no device", [this] { InstallDevices({}); }, 1,
       "SetupDiEnumDeviceInterfaces failed with 0x103\n"},
      {"cannot open", [this] { provider->failOpen = true; }, 0,
       "Cannot open USBIO.SYS. Check:\n1. Is a USB device connected?\n2. Is the USBIO.SYS driver loaded?\n"},
      {"configuration refused", [this] { device->configureStatus = 0xE0000400; }, 0,
       "Cannot configure the USB device. Error 0xE0000400. Check:\n1. Does the device report a valid config "
       "descriptor?\n2. Does it accept the set configuration request?\n"},
      {"no read pipe 0x83", [] { g_readEndpoint = 0x83; }, 0, bindText},
      {"no write pipe", [this] { device->endpoints = {0x82}; }, 0, bindText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh device, because earlier cases changed the device's fields.
    device = MakeTarrow();
    InstallDevices({device});
    // Reset each time because one case changes the read endpoint.
    g_readEndpoint = 0x82;
    c.arrange();
    int result = -2;
    EXPECT_EQ(CaptureOutput([&] { result = UsbOpen(); }), c.output);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
    // After any failed open the link is closed, so a read fails and prints 0x00000006.
    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(UsbRead(buf), -1); }),
              "Read from USB device returned with error code 0x00000006.\n");
  }
}

TEST_F(UsbPipeTest, ResetThenSecondOpenConfiguresAndBindsOnFreshHandles) {
  Open();
  EXPECT_EQ(CaptureOutput([] { EXPECT_EQ(UsbResetDevice(), 0); }), "");
  EXPECT_EQ(device->resets, 1);
  Open();
  // The second open configures the device again, so the count reaches 2.
  EXPECT_EQ(device->configures, 2);
  // The first pair of handles was released by the second open.
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore + 2);
  device->QueueRead({7});
  EXPECT_EQ(UsbRead(buf), 1);
  EXPECT_EQ(UsbWrite(buf, 1), 1);
}

TEST_F(UsbPipeTest, FailedResetIsOnlyPrintedAndTheSecondOpenRecovers) {
  Open();
  device->resetStatus = 0xE0000500;
  EXPECT_EQ(CaptureOutput([] { EXPECT_EQ(UsbResetDevice(), 0); }), "Cannot reset the USB device. Error 0xE0000500.\n");
  // A failed reset still returns 0, but it closes the link, so the handle count drops back to the
  // baseline.
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
  // On a closed link the reset has no handle to go through.
  EXPECT_EQ(CaptureOutput([] { EXPECT_EQ(UsbResetDevice(), 0); }), "Cannot reset the USB device. Error 0x00000006.\n");
  Open();
  device->QueueRead({7});
  EXPECT_EQ(UsbRead(buf), 1);
}

TEST_F(UsbPipeTest, CloseTwiceFindsNothingToCloseTheSecondTime) {
  Open();
  UsbClose();
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
  // A second close prints nothing and leaves the count unchanged.
  EXPECT_EQ(CaptureOutput([] { UsbClose(); }), "");
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
}

TEST_F(UsbPipeTest, TransfersReturnTheirCountsAndWritesPassTheCountUnchanged) {
  Open();
  // Preset to 7 to show that a transfer completing at once leaves the allowance counter untouched.
  g_readTimeouts = 7;
  device->QueueRead(std::vector<uint8_t>(100, 5));
  EXPECT_EQ(UsbRead(buf), 100);
  EXPECT_EQ(g_bytesTransferred, 100u);
  EXPECT_EQ(buf[99], 5);
  // Completed at once: no slice waited, the counter stands.
  EXPECT_EQ(g_clock.slices, 0);
  EXPECT_EQ(g_readTimeouts, 7);
  // Each length comes back unchanged, including 0 and a full 4096.
  for (int n : {4096, 13, 0}) EXPECT_EQ(UsbWrite(buf, n), n);
  ASSERT_EQ(device->writes.size(), 3u);
  EXPECT_EQ(device->writes[0].second.size(), 4096u);
  EXPECT_EQ(device->writes[1].second.size(), 13u);
  EXPECT_EQ(device->writes[2].second.size(), 0u);
  // A transfer that waits a while still returns its count.
  EXPECT_EQ(Transfer(true, 5), 1);
  EXPECT_EQ(buf[0], 0x11);
  // Slices 1 to 4 time out and slice 5 completes, so the counter goes from 7 to 11; only slices
  // that timed out are counted.
  EXPECT_EQ(g_readTimeouts, 11);
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore + 2);
}

// The 31 slices are shared by all transfers of one direction since its last give-up.
TEST_F(UsbPipeTest, SlicesAreSharedPerDirectionUntilAGiveUp) {
  // Holding writes makes them wait on slices the way reads with nothing queued do.
  device->holdWrites = true;
  Open();
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    int& counter = read ? g_readTimeouts : g_writeTimeouts;
    // Each transfer times out once and then completes at slice 2, so 20 transfers use 20 of the 31
    // slices.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Transfer(read, 2), read ? 1 : 10);
    EXPECT_EQ(counter, 20);
    EXPECT_EQ(Transfer(read), -1);
    // The remaining 31 − 20 = 11 slices run out, the transfer gives up, and the counter resets to
    // 0.
    EXPECT_EQ(g_clock.slices, 11);
    EXPECT_EQ(counter, 0);
    // After the give-up the next transfer has the whole allowance again.
    EXPECT_EQ(Transfer(read), -1);
    EXPECT_EQ(g_clock.slices, 31);
  }
  // Each give-up cancels its endpoint once, which gives two cancels per direction.
  EXPECT_EQ(device->cancels, (std::vector<uint8_t>{0x82, 0x82, 0x02, 0x02}));
  // A give-up does not close the link.
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore + 2);
}

TEST_F(UsbPipeTest, AddFileAllows120SlicesAndTheNextCommandGivesUpAtOnce) {
  Open();
  g_lastCommand = CMD_ADD_FILE;
  // 40 transfers use 40 slices; the give-up then waits the remaining 80, for 120 in all.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Transfer(true, 2), 1);
  EXPECT_EQ(Transfer(true), -1);
  EXPECT_EQ(g_clock.slices, 80);

  for (int i = 0; i < 40; ++i) ASSERT_EQ(Transfer(true, 2), 1);
  g_lastCommand = CMD_CARD_STATUS;
  EXPECT_EQ(Transfer(true), -1);
  // The counter already stands at 40, above the usual 31, so after a different command the
  // transfer gives up after a single slice.
  EXPECT_EQ(g_clock.slices, 1);
  EXPECT_EQ(g_readTimeouts, 0);
}

TEST_F(UsbPipeTest, GiveUpAwaitsTheCancelledTransferBeforeReturning) {
  Open();
  device->lateCancel = true;
  // The cancel returns at once, but the transfer ends 20 ms later on another thread.
  EXPECT_EQ(Transfer(true), -1);
  EXPECT_EQ(device->HeldCount(), 0u);
  // The late completion wrote into the buffer before UsbRead returned, not after.
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[LINK_BLOCK_SIZE - 1], 0xEE);
  device->lateCancel = false;
  // After a give-up the link stays open and usable.
  device->QueueRead({1});
  EXPECT_EQ(UsbRead(buf), 1);
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore + 2);
}

TEST_F(UsbPipeTest, HardTransferErrorsArePrintedAndCloseTheLink) {
  struct Case {
    bool read;
    bool atOnce;
  };
  // Covers reads and writes, each failing either at submission or while held.
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << c.read << c.atOnce);
    device = MakeTarrow();
    device->holdWrites = true;
    InstallDevices({device});
    // The clock must follow the new device, because CountingWait completes transfers on it.
    g_clock.device = device.get();
    Open();
    // When the failure is not at once, the held transfer completes at slice 3 with the error
    // status.
    if (c.atOnce) device->transferStatus = 0xE000100A;
    std::string out = CaptureOutput([&] { EXPECT_EQ(Transfer(c.read, 3, 0xE000100A), -1); });
    EXPECT_EQ(out, std::string(c.read ? "Read" : "Write") + " from USB device returned with error code 0xE000100A.\n");
    // A hard error closes the link and releases both handles.
    EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
  }
}

// A driver whose every request completes a little later on a thread of its own.
class LaterHandle : public Win32DeviceHandle {
 public:
  ~LaterHandle() override {
    // Joins each request thread, so no completion runs after the handle is gone.
    for (std::thread& t : threads_) t.join();
  }
  void Read(void* buffer, DWORD, Win32Completion done) override {
    Later([=] {
      // Fills 64 bytes and reports 64, whatever size was asked for.
      std::memset(buffer, 0x5A, 64);
      done(0, 64);
    });
  }
  void Write(const void*, DWORD size, Win32Completion done) override { Later([=] { done(0, size); }); }
  void IoControl(DWORD code, const void*, DWORD, void* out, DWORD, Win32Completion done) override {
    Later([=] {
      // Only the driver-info request returns data; every other control code completes with zero
      // bytes.
      if (code != USB_CTL_GET_DRIVER_INFO) return done(0, 0);
      std::memset(out, 0, 12);
      static_cast<BYTE*>(out)[0] = 0x41;
      static_cast<BYTE*>(out)[1] = 0x01;
      done(0, 12);
    });
  }
  // Cancel does nothing, because every request completes by itself.
  void Cancel() override {}

 private:
  void Later(std::function<void()> fn) {
    threads_.emplace_back([fn] {
      // The 2 ms delay makes each request still pending when the caller starts to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      fn();
    });
  }
  std::vector<std::thread> threads_;
};

class LaterDriver : public Win32DeviceDriver {
 public:
  GUID InterfaceClass() override { return USB_DRIVER_INTERFACE_CLASS; }
  std::vector<std::string> InterfacePaths() override { return {"later0"}; }
  std::unique_ptr<Win32DeviceHandle> Open(const char*, DWORD*) override { return std::make_unique<LaterHandle>(); }
};

TEST_F(UsbPipeTest, RequestsThatCompleteLaterAreAwaited) {
  // Real timeouts are needed, because completions arrive on other threads after real time.
  Win32SetInstantTimeouts(false);
  Win32SetDeviceDriver(std::make_shared<LaterDriver>());
  Open();
  EXPECT_EQ(UsbRead(buf), 64);
  EXPECT_EQ(buf[63], 0x5A);
  EXPECT_EQ(UsbWrite(buf, 9), 9);
  EXPECT_EQ(CaptureOutput([] { UsbResetDevice(); }), "");
  CUsbDevice dev;
  // CUsbDevice also opens through the replaced driver, and its requests must be waited for as
  // well.
  EXPECT_EQ(dev.Open(0, nullptr, nullptr), 0u);
  EXPECT_EQ(dev.ResetDevice(), 0u);
}

}  // namespace
