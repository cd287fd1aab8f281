/*
 * Connects the link module's block pipe to a virtual device. Start opens the device on the folder,
 * stores it in a file-level pointer and hands ReadBlock and WriteBlock to SetLinkPipe. Each block
 * then becomes one device transfer that is waited for on a condition variable. Stop undoes these
 * steps in reverse order, and the fixture runs Start and Stop between two module resets.
 */
#include "virtual_device_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "emulator/emulator.h"
#include "link/link.h"
#include "view_fixture.h"

namespace {

// The one running device that ReadBlock and WriteBlock reach; Start sets it, and Stop clears it
// before the device is released.
VirtualDevice* s_device = nullptr;

// One transfer, waited for. A read that the device leaves pending while it does not
// answer is cancelled and gives up at once; the long limit only catches a stuck device.
int Transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uint32_t status = 0, bytes = 0;
  s_device->SubmitTransfer(endpoint, buffer, length, [&](uint32_t st, uint32_t n) {
    std::lock_guard<std::mutex> lock(m);
    status = st;
    bytes = n;
    done = true;
    cv.notify_one();
  });
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lock(m);
  while (!done) {
    // Wakes every millisecond, so the device's answering state and the 20-second limit are checked
    // again even when no callback has come.
    if (cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return done; })) break;
    if (!s_device->Answering() || std::chrono::steady_clock::now() > limit) {
      // The mutex is not held while cancelling, so a completion callback that takes it can run;
      // the loop still ends only once that callback has set done.
      lock.unlock();
      s_device->CancelTransfers(endpoint);
      lock.lock();
    }
  }
  // Any nonzero status gives -1; otherwise the result is the byte count the device reported.
  return status == 0 ? static_cast<int>(bytes) : -1;
}

int ReadBlock(BYTE* buf) { return Transfer(VIRTUAL_DEVICE_IN, buf, LINK_BLOCK_SIZE); }
int WriteBlock(const BYTE* buf, int n) {
  return Transfer(VIRTUAL_DEVICE_OUT, const_cast<BYTE*>(buf), static_cast<uint32_t>(n));
}

}  // namespace

VirtualDeviceHarness::VirtualDeviceHarness(bool withCard) : dir(MakeTempDir("device")) {
  if (withCard) CardImageBuilder card(CardPath());
}

VirtualDeviceHarness::VirtualDeviceHarness(std::filesystem::path existing) : dir(std::move(existing)), ownsDir_(false) {}

VirtualDeviceHarness::~VirtualDeviceHarness() {
  Stop();
  std::error_code ec;
  if (ownsDir_) std::filesystem::remove_all(dir, ec);
}

void VirtualDeviceHarness::Start() {
  device_ = OpenVirtualDevice(dir.c_str());
  ASSERT_TRUE(device_) << "another virtual device is still running";
  s_device = device_.get();
  SetLinkPipe(ReadBlock, WriteBlock);
}

void VirtualDeviceHarness::Stop() {
  if (!device_) return;
  SetLinkPipe(nullptr, nullptr);
  s_device = nullptr;
  device_.reset();
  StopEmulator();
}

void VirtualDeviceFixture::SetUp() {
  ResetAllModuleState();
  rig.Start();
}

void VirtualDeviceFixture::TearDown() {
  rig.Stop();
  ResetAllModuleState();
}
