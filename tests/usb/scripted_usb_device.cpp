/*
 * Scripts a USB device for the tests and provides the shared USB test fixture. SubmitTransfer
 * completes a transfer at once from a forced status, the queued reads or the recorded writes;
 * otherwise it parks the transfer in a mutex-guarded queue. CompleteHeld or CancelTransfers later
 * finish parked transfers, and under lateCancel a completion runs on its own thread, which the
 * destructor joins. UsbTest::SetUp resets link and pipe state, makes timeouts instant, records the
 * open-handle count and installs one device. TearDown undoes each of these and checks that the
 * handle count is back.
 */
#include "scripted_usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

ScriptedUsbDevice::~ScriptedUsbDevice() {
  // Joins each thread started by a late cancel, so destruction waits out its 20 ms sleep and its
  // completion.
  for (std::thread& t : lateThreads_) t.join();
}

void ScriptedUsbDevice::GetDeviceDescriptor(uint8_t d[18]) {
  // Standard 18-byte device descriptor with vendor and product stored low byte first at offsets 8
  // and 10; vendor 0x0547 becomes bytes 0x47, 0x05.
  const uint8_t bytes[18] = {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64, static_cast<uint8_t>(vendor),
                             static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product),
                             static_cast<uint8_t>(product >> 8), 0, 1, 0, 0, 0, 1};
  std::memcpy(d, bytes, 18);
}

uint32_t ScriptedUsbDevice::SetConfiguration(uint32_t maxTransferSize) {
  // Counted and recorded so tests can check the configure request; a non-zero configureStatus
  // makes configuration fail.
  ++configures;
  lastMaxTransferSize = maxTransferSize;
  return configureStatus;
}

uint32_t ScriptedUsbDevice::ResetDevice() {
  ++resets;
  return resetStatus;
}

void ScriptedUsbDevice::SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) {
  // A forced status fails every transfer at once with zero bytes, before direction or queues are
  // looked at.
  if (transferStatus) return done(transferStatus, 0);
  // Bit 7 of the endpoint address marks IN, so 0x82 reads and 0x02 writes.
  bool in = (endpoint & 0x80) != 0;
  if (in && !reads.empty()) {
    std::vector<uint8_t> data = std::move(reads.front());
    reads.pop_front();
    // A queued read longer than the buffer is cut to the buffer length, and the rest of it is
    // dropped.
    uint32_t n = std::min(length, static_cast<uint32_t>(data.size()));
    std::memcpy(buffer, data.data(), n);
    return done(0, n);
  }
  if (!in && !holdWrites) {
    writes.emplace_back(endpoint, std::vector<uint8_t>(buffer, buffer + length));
    return done(0, length);
  }
  // Reached by a read with nothing queued or by a write under holdWrites; the caller's buffer
  // stays referenced until the transfer is completed or cancelled.
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back({endpoint, buffer, length, std::move(done)});
}

void ScriptedUsbDevice::CompleteHeld(const std::vector<uint8_t>& data, uint32_t status) {
  Held h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When nothing is held, the assertion returns from this function, so no completion runs.
    ASSERT_FALSE(held_.empty());
    h = std::move(held_.front());
    held_.pop_front();
  }
  // A write reports its full length; a read reports at most the data given, so data {0x11} reports
  // 1 byte.
  uint32_t n = h.length;
  if (h.endpoint & 0x80) {
    n = std::min(h.length, static_cast<uint32_t>(data.size()));
    std::memcpy(h.buffer, data.data(), n);
  } else {
    writes.emplace_back(h.endpoint, std::vector<uint8_t>(h.buffer, h.buffer + h.length));
  }
  // A failing status reports zero bytes, even though data may already have been copied.
  h.done(status, status ? 0 : n);
}

size_t ScriptedUsbDevice::HeldCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void ScriptedUsbDevice::CancelTransfers(uint8_t endpoint) {
  std::deque<Held> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels.push_back(endpoint);
    // Keeps the other endpoints' transfers in order at the front; the matching ones, still in
    // order, are moved out to be ended.
    auto keep = std::stable_partition(held_.begin(), held_.end(), [&](const Held& h) { return h.endpoint != endpoint; });
    std::move(keep, held_.end(), std::back_inserter(ended));
    held_.erase(keep, held_.end());
  }
  // Completions run outside the lock, for the same reason as in CompleteHeld.
  for (Held& h : ended) {
    if (!lateCancel) {
      h.done(USBIO_ERR_CANCELED, 0);
      continue;
    }
    lateThreads_.emplace_back([h = std::move(h)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The 0xEE fill lets a test see whether the caller waited for this late completion before
      // using its buffer.
      if (h.endpoint & 0x80) std::memset(h.buffer, 0xEE, h.length);
      h.done(USBIO_ERR_CANCELED, 0);
    });
  }
}

std::string CaptureOutput(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

void UsbTest::SetUp() {
  ResetLinkState();
  ResetUsbPipeState();
  Win32SetInstantTimeouts(true);
  // The count is taken after the resets and before any device is installed, and TearDown compares
  // against it.
  handlesBefore = Win32OpenHandleCount();
  device = MakeTarrow();
  InstallDevices({device});
}

void UsbTest::TearDown() {
  // The close is captured so that any message it prints stays out of the test output.
  CaptureOutput([] { UsbClose(); });
  UsbioSetDeviceProvider(nullptr);
  UsbioSetInterfaceVersion(USBIO_INTERFACE_VERSION);
  Win32SetInstantTimeouts(false);
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
  ResetUsbPipeState();
  ResetLinkState();
}

void UsbTest::InstallDevices(std::vector<std::shared_ptr<ScriptedUsbDevice>> devices) {
  auto p = std::make_unique<ScriptedProvider>(std::move(devices));
  provider = p.get();
  UsbioSetDeviceProvider(std::move(p));
}
