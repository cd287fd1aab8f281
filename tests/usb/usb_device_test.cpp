#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/link.h"
#include "scripted_usb_device.h"

namespace {

using UsbDeviceTest = UsbTest;

// Reads a 16-bit descriptor field stored low byte first; offset 8 gives the vendor and offset 10
// the product.
uint16_t DescriptorWord(const BYTE* d, int offset) { return static_cast<uint16_t>(d[offset] | (d[offset + 1] << 8)); }

TEST_F(UsbDeviceTest, EnumeratesEveryInstanceUntilNoSuchInstance) {
  // The third device has no endpoints and is still expected to enumerate.
  InstallDevices({MakeTarrow(), std::make_shared<ScriptedUsbDevice>(0x067B, 0x2303, std::set<uint8_t>{0x83, 0x02}),
                  std::make_shared<ScriptedUsbDevice>(0x1234, 0x5678, std::set<uint8_t>{})});
  HDEVINFO list = CUsbDevice::CreateDeviceList(&USB_DRIVER_INTERFACE_CLASS);
  ASSERT_NE(list, nullptr);
  CUsbDevice dev;
  std::vector<std::pair<uint16_t, uint16_t>> ids;
  DWORD result = 0;
  int index = 0;
  // The loop is expected to end at the first failing Open; the upper bound keeps it finite if it
  // never does.
  for (; index <= 126; ++index) {
    result = dev.Open(index, list, &USB_DRIVER_INTERFACE_CLASS);
    if (result != 0) break;
    char expectedPath[128];
    std::snprintf(expectedPath, sizeof expectedPath, "\\\\?\\usbio#device%d#{325ddf96-938c-11d3-9e34-0080c82727f4}",
                  index);
    EXPECT_STREQ(dev.GetDevicePathName(), expectedPath);
    BYTE descriptor[18] = {};
    EXPECT_EQ(dev.GetDeviceDescriptor(descriptor), 0u);
    ids.emplace_back(DescriptorWord(descriptor, 8), DescriptorWord(descriptor, 10));
    // Without Close, the next Open would find the object already open and change nothing, as the
    // following test shows.
    dev.Close();
  }
  // Three devices use indexes 0 to 2, so index 3 is the first that fails, with 0xE0001104.
  EXPECT_EQ(index, 3);
  EXPECT_EQ(result, 0xE0001104u);
  EXPECT_EQ(ids, (std::vector<std::pair<uint16_t, uint16_t>>{{0x0547, 0x2720}, {0x067B, 0x2303}, {0x1234, 0x5678}}));
  CUsbDevice::DestroyDeviceList(list);
  // Destroying the list must release its handle, bringing the count back to the baseline.
  EXPECT_EQ(Win32OpenHandleCount(), handlesBefore);
}

TEST_F(UsbDeviceTest, OpenWithoutAListUsesTheNumberedDeviceName) {
  InstallDevices({MakeTarrow(), std::make_shared<ScriptedUsbDevice>(0x067B, 0x0001, std::set<uint8_t>{})});
  CUsbDevice dev;
  // Without a list, index 1 opens the second device by its numbered name, and no path name is
  // kept.
  ASSERT_EQ(dev.Open(1, nullptr, nullptr), 0u);
  EXPECT_EQ(dev.GetDevicePathName(), nullptr);
  BYTE descriptor[18] = {};
  ASSERT_EQ(dev.GetDeviceDescriptor(descriptor), 0u);
  EXPECT_EQ(DescriptorWord(descriptor, 8), 0x067B);
  // Open again while open changes nothing.
  int handles = Win32OpenHandleCount();
  EXPECT_EQ(dev.Open(0, nullptr, nullptr), 0u);
  EXPECT_EQ(Win32OpenHandleCount(), handles);
  // Only the numbered names exist.
  CUsbDevice missing;
  // With two devices, index 2 fails with 0xE0001100, not with the code that a list-based open
  // gives past the end.
  EXPECT_EQ(missing.Open(2, nullptr, nullptr), 0xE0001100u);
}

TEST_F(UsbDeviceTest, OpenFailures) {
  HDEVINFO list = CUsbDevice::CreateDeviceList(&USB_DRIVER_INTERFACE_CLASS);
  CUsbDevice dev;
  // A list with no interface class is rejected as a parameter error before any device is opened.
  EXPECT_EQ(dev.Open(0, list, nullptr), 0xE0001105u);
  provider->failOpen = true;
  EXPECT_EQ(dev.Open(0, list, &USB_DRIVER_INTERFACE_CLASS), 0xE0001100u);
  provider->failOpen = false;
  UsbioSetInterfaceVersion(0x0140);
  // An interface version other than USBIO_INTERFACE_VERSION makes the open fail even though the
  // device opened.
  EXPECT_EQ(dev.Open(0, list, &USB_DRIVER_INTERFACE_CLASS), 0xE000101Cu);
  // A failed open leaves the object closed.
  EXPECT_EQ(dev.ResetDevice(), 0xE0001102u);
  // The version is restored here so that the last open succeeds; TearDown restores it as well.
  UsbioSetInterfaceVersion(USBIO_INTERFACE_VERSION);
  EXPECT_EQ(dev.Open(0, list, &USB_DRIVER_INTERFACE_CLASS), 0u);
  dev.Close();
  CUsbDevice::DestroyDeviceList(list);
}

TEST_F(UsbDeviceTest, EveryRequestOnAClosedObjectIsRefusedWithoutTheDriver) {
  CUsbDevice dev;
  BYTE buf[776];
  DWORD size = 18;
  uint16_t status;
  uint8_t byte;
  UsbConfigRequest config = MakeUsbConfigRequest(4096);
  UsbDriverInfo info;
  // Each request is wrapped in a lambda so that one loop can check them all against the same code.
  const std::function<DWORD()> requests[] = {
      [&] { return dev.IoControl(USB_CTL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr); },
      [&] { return dev.GetDriverInfo(&info); },
      [&] { return dev.GetDeviceDescriptor(buf); },
      [&] { return dev.GetConfigurationDescriptor(buf, &size, 0); },
      [&] { return dev.SetConfiguration(&config); },
      [&] { return dev.ResetDevice(); },
      [&] { return dev.GetStatus(&status, 0, 0); },
      [&] { return dev.GetConfiguration(&byte); },
      [&] { return dev.CancelIo(); },
  };
  for (const auto& request : requests) EXPECT_EQ(request(), 0xE0001102u);
  // Zero counters show that the refusals were made without reaching the device.
  EXPECT_EQ(device->configures, 0);
  EXPECT_EQ(device->resets, 0);
}

TEST_F(UsbDeviceTest, RequestsReachTheDriver) {
  CUsbDevice dev;
  ASSERT_EQ(dev.Open(0, nullptr, nullptr), 0u);
  UsbConfigRequest config = MakeUsbConfigRequest(4096);
  EXPECT_EQ(dev.SetConfiguration(&config), 0u);
  // MakeUsbConfigRequest(4096) is expected to pass 4096 through to the device unchanged.
  EXPECT_EQ(device->lastMaxTransferSize, 4096u);
  EXPECT_EQ(dev.ResetDevice(), 0u);
  EXPECT_EQ(device->resets, 1);
  // A short buffer gets the start of the descriptor.
  BYTE buf[64] = {};
  DWORD size = 8;
  // The size is in and out: 8 goes in, 8 comes back, and buf[0] is the descriptor's length byte,
  // 18.
  EXPECT_EQ(dev.GetDescriptor(buf, &size, 0, 1, 0, 0), 0u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buf[0], 18);
  // The driver stand-in answers the requests the system makes; the rest are refused.
  size = sizeof buf;
  EXPECT_EQ(dev.GetStringDescriptor(buf, &size, 1, 0x0409), 0xE0000500u);
  uint8_t value = 0;
  EXPECT_EQ(dev.GetConfiguration(&value), 0xE000100Bu);
  DWORD dword = 1;
  EXPECT_EQ(dev.DriverQueryDword(&dword), 0xE000100Bu);
  // On refusal, DriverQueryDword clears its output while GetPowerState leaves its output
  // untouched.
  EXPECT_EQ(dword, 0u);
  DWORD power = 7;
  EXPECT_EQ(dev.GetPowerState(&power), 0xE000100Bu);
  EXPECT_EQ(power, 7u);
}

TEST(UsbDeviceErrorText, FormatsTheTableTextCutToTheBuffer) {
  struct Case {
    DWORD code;
    int len;
    const char* text;
  };
  const Case cases[] = {
      {0x00000000, 64, "Error code 0x00000000: No error."},
      {0xE000000D, 64, "Error code 0xE000000D: HC Error: Buffer Underrun."},
      {0xE000000F, 64, "Error code 0xE000000F: HC Error: Not accessed."},
      {0xE000000E, 64, "Error code 0xE000000E: Windows system error code."},
      {0xE0000D00, 64, "Error code 0xE0000D00: USBD Error: Frame control not owned."},
      {0xE0020000, 64, "Error code 0xE0020000: USBD Error: cancelling."},
      {0xE0001014, 80, "Error code 0xE0001014: Invalid ISO packet. Offset + Length > Buffer Size!"},
      {0xE0001019, 64, "Error code 0xE0001019: Windows system error code."},
      {0xE000101D, 80, "Error code 0xE000101D: Set configuration failed. Configure one interface only."},
      {0xE0001105, 64, "Error code 0xE0001105: An invalid parameter was passed."},
      {0x00000005, 64, "Error code 0x00000005: Windows system error code."},
      {0xE0001104, 20, "Error code 0xE00011"},
      {0xE0001104, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    char buf[128];
    // Filling with 'x' makes a missing terminator show up in the string comparison.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CUsbDevice::ErrorText(buf, c.len, c.code), buf);
    EXPECT_STREQ(buf, c.text);
  }
  // No buffer or no room: nothing is written.
  char untouched[4] = "abc";
  // Zero and negative lengths return the buffer unchanged.
  EXPECT_EQ(CUsbDevice::ErrorText(untouched, 0, 0), untouched);
  EXPECT_EQ(CUsbDevice::ErrorText(untouched, -5, 0), untouched);
  EXPECT_STREQ(untouched, "abc");
  // A null buffer is returned as null.
  EXPECT_EQ(CUsbDevice::ErrorText(nullptr, 10, 0), nullptr);
}

}  // namespace
