// The whole device link over the driver stand-in and the virtual device that
// LUMIO_VIRTUAL_DEVICE names: start-up's enumeration and open sequence, then
// commands through UsbRead and UsbWrite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "card_image_builder.h"
#include "link/link.h"
#include "scripted_usb_device.h"
#include "view_fixture.h"

namespace {

// A device that has not answered within a real second is broken: fail, and let
// the remaining slices time out at once.
DWORD OneRealSecond(HANDLE event, DWORD ms) {
  DWORD result = WaitForSingleObject(event, ms);
  if (result == WAIT_TIMEOUT && !Win32InstantTimeouts()) {
    ADD_FAILURE() << "the virtual device did not answer within a second";
    Win32SetInstantTimeouts(true);
  }
  return result;
}

class VirtualDeviceLinkTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    // The device answers from its own thread: waits are real, and end as soon as it answers.
    Win32SetInstantTimeouts(false);
    SetUsbWait(OneRealSecond);
    dir = MakeTempDir("usb-virtual");
    CardImageBuilder((dir / "card.ps2").string()).AddSave("BESLES-50000LUMIO").AddFile("BESLES-50000LUMIO", "icon.sys",
                                                                                        std::vector<uint8_t>(964, 1));
    setenv("LUMIO_VIRTUAL_DEVICE", dir.c_str(), 1);
    UsbioInstallDriver();
    unsetenv("LUMIO_VIRTUAL_DEVICE");
  }
  void TearDown() override {
    UsbTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Command, verdict, then the u32 status of the reply.
  uint32_t StatusOf(BYTE command, const std::vector<uint8_t>& arguments = {}) {
    SendCommand(command);
    for (uint8_t b : arguments) SendByte(b);
    EXPECT_EQ(EndSend(), 0);
    return ReceiveLong();
  }

  std::string ReceiveEntryName() {
    CardDirEntry entry;
    auto* bytes = reinterpret_cast<BYTE*>(&entry);
    for (size_t i = 0; i < sizeof entry; ++i) bytes[i] = ReceiveByte();
    EXPECT_EQ(VerifyReceiveChecksum(), 0);
    return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
  }

  std::filesystem::path dir;
};

TEST_F(VirtualDeviceLinkTest, StartUpOpensTheDeviceAndCommandsRunEndToEnd) {
  HDEVINFO list = CUsbDevice::CreateDeviceList(&USB_DRIVER_INTERFACE_CLASS);
  CUsbDevice dev;
  ASSERT_EQ(dev.Open(0, list, &USB_DRIVER_INTERFACE_CLASS), 0u);
  BYTE descriptor[18] = {};
  ASSERT_EQ(dev.GetDeviceDescriptor(descriptor), 0u);
  EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x0547);
  EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0x2720);
  dev.Close();
  EXPECT_EQ(dev.Open(1, list, &USB_DRIVER_INTERFACE_CLASS), 0xE0001104u);
  CUsbDevice::DestroyDeviceList(list);

  g_readEndpoint = 0x82;
  std::string out = CaptureOutput([] {
    ASSERT_EQ(UsbOpen(), 0);
    UsbResetDevice();
    ASSERT_EQ(UsbOpen(), 0);
  });
  EXPECT_EQ(out, "");

  EXPECT_EQ(StatusOf(CMD_CARD_STATUS), CARD_STATUS_CARD);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);

  std::vector<std::string> names;
  uint32_t status = StatusOf(CMD_FIND_FIRST, std::vector<uint8_t>(64, 0));
  names.push_back(ReceiveEntryName());
  while (status == 0 && names.size() < 10) {
    status = StatusOf(CMD_FIND_NEXT);
    std::string name = ReceiveEntryName();
    if (status == 0) names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "BESLES-50000LUMIO"), names.end());
  EXPECT_EQ(g_bCommError, 0);
}

}  // namespace
