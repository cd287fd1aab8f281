// Runs the real command link against the virtual Tarrow device: a temporary
// folder with a formatted card image (or none), the device started on it, and
// the link's block pipe connected straight to the device's bulk endpoints
// (SetLinkPipe), so that tests drive SendCommand/EndSend/ReceiveLong... end to end.
// A read gives up (-1) at once while the device does not answer, never after a
// real time-out.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "card_image_builder.h"
#include "platform/device/virtual_device.h"

class VirtualDeviceHarness {
 public:
  // A fresh temporary folder; withCard: a formatted, empty card image in it.
  explicit VirtualDeviceHarness(bool withCard = true);
  // The device of a folder that exists and outlives the harness.
  explicit VirtualDeviceHarness(std::filesystem::path existing);
  // Stops the device and removes the folder.
  ~VirtualDeviceHarness();

  // Starts the device on the folder and connects the command link to it. Call it after
  // anything that resets module state (ResetAllModuleState, ViewFixture::SetUp).
  void Start();
  // Disconnects the link and stops the device with its emulator thread.
  void Stop();

  VirtualDevice& device() { return *device_; }
  std::string CardPath() const { return (dir / "card.ps2").string(); }
  std::string CodesPath() const { return (dir / "codes.bin").string(); }
  // The card image, to add saves and files while the device is stopped.
  CardImageBuilder Card() const { return CardImageBuilder(CardPath(), false); }

  std::filesystem::path dir;

 private:
  std::shared_ptr<VirtualDevice> device_;
  bool ownsDir_ = true;
};

// A test with every module at its start values and a running device with an empty card.
class VirtualDeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  VirtualDeviceHarness rig;
};
