// A scripted USB device behind the driver stand-in, and a fixture that
// installs it and checks that every handle and event is closed again.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "platform/usbio/usbio.h"

class ScriptedUsbDevice : public UsbioDevice {
 public:
  ScriptedUsbDevice(uint16_t vendor, uint16_t product, std::set<uint8_t> endpoints)
      : vendor(vendor), product(product), endpoints(std::move(endpoints)) {}
  ~ScriptedUsbDevice() override;

  void GetDeviceDescriptor(uint8_t descriptor[18]) override;
  uint32_t SetConfiguration(uint32_t maxTransferSize) override;
  uint32_t ResetDevice() override;
  bool HasEndpoint(uint8_t endpoint) override { return endpoints.count(endpoint) != 0; }
  void SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) override;
  void CancelTransfers(uint8_t endpoint) override;

  // Queues the data of one IN transfer that completes at once.
  void QueueRead(std::vector<uint8_t> data) { reads.push_back(std::move(data)); }
  // Completes the oldest held transfer with data (IN) and a status.
  void CompleteHeld(const std::vector<uint8_t>& data, uint32_t status = 0);
  size_t HeldCount();

  uint16_t vendor;
  uint16_t product;
  std::set<uint8_t> endpoints;
  uint32_t configureStatus = 0;
  uint32_t resetStatus = 0;
  // Non-zero: every transfer completes at once with this status.
  uint32_t transferStatus = 0;
  // OUT transfers are held instead of completing at once.
  bool holdWrites = false;
  // A misbehaving device: a cancel returns at once and the transfer completes
  // 20 ms later on another thread, writing 0xEE into an IN buffer.
  bool lateCancel = false;

  int configures = 0;
  int resets = 0;
  uint32_t lastMaxTransferSize = 0;
  std::deque<std::vector<uint8_t>> reads;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;  // endpoint, bytes
  std::vector<uint8_t> cancels;                                  // endpoints

 private:
  struct Held {
    uint8_t endpoint;
    uint8_t* buffer;
    uint32_t length;
    Completion done;
  };
  std::mutex mutex_;
  std::deque<Held> held_;
  std::vector<std::thread> lateThreads_;
};

class ScriptedProvider : public UsbioDeviceProvider {
 public:
  explicit ScriptedProvider(std::vector<std::shared_ptr<ScriptedUsbDevice>> devices) : devices_(std::move(devices)) {}
  int Count() override { return static_cast<int>(devices_.size()); }
  std::shared_ptr<UsbioDevice> Open(int index) override {
    ++opens;
    if (failOpen) return nullptr;
    return devices_[static_cast<size_t>(index)];
  }

  bool failOpen = false;
  int opens = 0;

 private:
  std::vector<std::shared_ptr<ScriptedUsbDevice>> devices_;
};

// Standard output written while fn runs.
std::string CaptureOutput(const std::function<void()>& fn);

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Installs a provider with these devices (the fixture starts with one 0547:2720 device).
  void InstallDevices(std::vector<std::shared_ptr<ScriptedUsbDevice>> devices);

  static std::shared_ptr<ScriptedUsbDevice> MakeTarrow() {
    return std::make_shared<ScriptedUsbDevice>(0x0547, 0x2720, std::set<uint8_t>{0x82, 0x02});
  }

  std::shared_ptr<ScriptedUsbDevice> device;
  ScriptedProvider* provider = nullptr;
  int handlesBefore = 0;
};
