// Stand-in for the generic USB kernel driver: the devices it presents and
// what one device must do for it. Two back ends implement UsbioDevice: the
// virtual Tarrow device and libusb-1.0 for a real device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Driver status codes a back end may report.
constexpr uint32_t USBIO_ERR_CANCELED = 0xE0010000u;
constexpr uint32_t USBIO_ERR_FAILED = 0xE0001000u;
constexpr uint32_t USBIO_ERR_DEVICE_GONE = 0xE000100Au;
constexpr uint32_t USBIO_ERR_PIPE_NOT_FOUND = 0xE0001013u;
constexpr uint32_t USBIO_ERR_TIMEOUT = 0xE000100Cu;
constexpr uint32_t USBIO_INTERFACE_VERSION = 0x0141;

class UsbioDevice {
 public:
  virtual ~UsbioDevice() = default;

  // The 18-byte standard device descriptor.
  virtual void GetDeviceDescriptor(uint8_t descriptor[18]) = 0;
  // Sets configuration 1 and claims interface 0 (the only one the system uses).
  virtual uint32_t SetConfiguration(uint32_t maxTransferSize) = 0;
  virtual uint32_t ResetDevice() = 0;
  // True when the device has a bulk endpoint at this address.
  virtual bool HasEndpoint(uint8_t endpoint) = 0;

  // One bulk transfer on an endpoint (bit 7 set: device to host). The
  // completion runs exactly once, on any thread, with a driver status (0 for
  // success) and the bytes moved; buffer stays the caller's until then.
  using Completion = std::function<void(uint32_t status, uint32_t bytes)>;
  virtual void SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) = 0;
  // Cancels the endpoint's pending transfers; each has completed (with
  // USBIO_ERR_CANCELED or its real result) when this returns.
  virtual void CancelTransfers(uint8_t endpoint) = 0;
};

// Where the driver stand-in finds its devices.
class UsbioDeviceProvider {
 public:
  virtual ~UsbioDeviceProvider() = default;
  // Number of devices present now.
  virtual int Count() = 0;
  // Opens device i; null when it cannot be opened (the provider says why on standard output).
  virtual std::shared_ptr<UsbioDevice> Open(int index) = 0;
};

// ---- The driver ----

// Installs the driver into the platform stand-in (the program does this once at
// start). Its devices come from CreateVirtualDeviceProvider(DIR) when
// LUMIO_VIRTUAL_DEVICE=DIR is set, else from libusb-1.0 (real devices).
void UsbioInstallDriver();
// Tests: installs the driver with this provider (null: no devices).
void UsbioSetDeviceProvider(std::unique_ptr<UsbioDeviceProvider> provider);
// Tests: the interface version the driver reports (USBIO_INTERFACE_VERSION normally).
void UsbioSetInterfaceVersion(uint16_t version);

// Real devices through libusb-1.0: idVendor 0x0547 with idProduct 0x2720, or idVendor 0x067B.
std::unique_ptr<UsbioDeviceProvider> CreateLibusbDeviceProvider();
