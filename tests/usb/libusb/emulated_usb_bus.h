// USB devices for the real libusb: a umockdev test bed holds each device's
// sysfs attributes, descriptors and device file, and answers the usbdevfs
// requests libusb sends on that file as the kernel would. Bulk transfers go to
// a back end behind the device (the virtual Tarrow device in the tests).
// The test program runs under libumockdev-preload.so (LD_PRELOAD).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbio/usbio.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

struct UsbEndpointSpec {
  uint8_t address;
  uint8_t attributes;  // 2 bulk, 3 interrupt
};

struct UsbDeviceSpec {
  uint16_t vendor;
  uint16_t product;
  std::vector<UsbEndpointSpec> endpoints;  // of interface 0
  std::string kernelDriver;                // bound to interface 0; empty: none
};

// One request libusb sent on a device file, in the order they came.
struct UsbRequestRecord {
  int device;
  std::string name;  // "claim", "release", "submit 0x02 4096", "discard 0x82", ...
};

class EmulatedUsbDevice;

class EmulatedUsbBus {
 public:
  EmulatedUsbBus();
  ~EmulatedUsbBus();

  // False when the preload library does not run under this program.
  static bool PreloadActive();

  // Plugs a device in on bus 1 at the next free address; bulk transfers on its
  // IN endpoints go to backend endpoint backendIn, on its OUT endpoints to backendOut
  // (no back end: they stay pending). Returns the device's index.
  int Plug(const UsbDeviceSpec& spec, std::shared_ptr<UsbioDevice> backend = nullptr, uint8_t backendIn = 0x82,
           uint8_t backendOut = 0x02);
  // As a cable pulled out: transfers in flight end as the kernel ends them, the
  // device file and the sysfs device go, and the hot-plug "remove" event is sent.
  void Unplug(int index);
  // Plugs an unplugged device in again, at a new address as a real bus gives it.
  void Replug(int index);

  unsigned Address(int index) const;
  // The device file's mode bits (0: nobody but root may open it).
  void SetFileMode(int index, unsigned mode);
  // errno of the next claims of interface 0 (0: granted), from now or from the next reset on.
  void SetClaimError(int index, int error, bool afterReset = false);

  // Requests that libusb sent, and those the bus had no answer for.
  std::vector<UsbRequestRecord> Requests();
  std::vector<UsbRequestRecord> Unanswered();
  // URBs submitted and not reaped.
  int Flying();
  // URBs on this endpoint of a device that its back end has not ended.
  int Pending(int index, uint8_t endpoint);

  std::string DevicePath(int index) const;

 private:
  friend class EmulatedUsbDevice;
  void Record(int device, std::string name, bool answered);
  void AddToTestbed(int index);

  UMockdevTestbed* testbed_;
  std::string root_;
  std::vector<std::unique_ptr<EmulatedUsbDevice>> devices_;
  unsigned nextAddress_ = 2;
  std::mutex plugMutex_;
  std::mutex mutex_;
  std::vector<UsbRequestRecord> requests_;
  std::vector<UsbRequestRecord> unanswered_;
};

// Runs fn on this thread without root's right to open any file, so that file modes
// hold for it as for a normal user (a normal user's rights are unchanged).
void WithoutRootFileAccess(const std::function<void()>& fn);
