/*
 * Tests the libusb device provider by installing it over a fake libusb call table whose entries
 * act on a FakeBus reached through the global g_bus. The fixture points g_bus at its own bus and
 * adds one device. The back end enumerates, opens, configures and claims that device, then runs
 * bulk transfers that the fake event-handling entry completes on the back end's event thread.
 * Submit, cancel and interrupt meet the waiting event thread through the bus mutex and condition
 * variable. TearDown checks that every counted library resource was given back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "link/link.h"
#include "platform/usbio/libusb_backend.h"
#include "scripted_usb_device.h"

namespace {

// A USB bus behind the libusb call table: devices, their handles and bulk
// transfers, completed by the back end's event thread.
struct FakeDevice {
  libusb_device_descriptor descriptor{};
  // Nonzero makes the fake open return this error without counting a handle.
  int openError = 0;
  // Returned as is by the fake claim, so zero means the claim succeeds.
  int claimError = 0;
  // Read by get-configuration and overwritten by set-configuration; zero stands for no
  // configuration set.
  int activeConfiguration = 0;
  // Reported for any interface asked about, as 1 when set and 0 otherwise.
  bool kernelDriver = false;
  std::vector<libusb_endpoint_descriptor> endpoints;
};

struct FakeBus {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<FakeDevice> devices;
  // Payloads for IN transfers, consumed front first, one payload per completed read.
  std::deque<std::vector<uint8_t>> inData;
  // Bytes of each completed OUT transfer, in completion order.
  std::vector<std::vector<uint8_t>> outData;
  std::vector<libusb_transfer*> inFlight;
  // Transfers asked to cancel; entries stay after they complete.
  std::vector<libusb_transfer*> cancelled;
  // Log of named calls, searched by Called.
  std::vector<std::string> calls;
  int submitError = 0;
  bool interrupted = false;
  bool started = false;
  // Counters raised on acquire and lowered on release; TearDown expects each back at zero.
  int deviceRefs = 0;
  int openHandles = 0;
  int liveTransfers = 0;
  int configDescriptors = 0;

  void Call(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  bool Called(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};
// The table's entries are captureless lambdas, so they reach the bus through this pointer, valid
// only between SetUp and TearDown.
FakeBus* g_bus = nullptr;

// Handles and devices are both casts of a FakeDevice address, because open hands back the device
// pointer as its handle.
FakeDevice* Dev(libusb_device* d) { return reinterpret_cast<FakeDevice*>(d); }
FakeDevice* Dev(libusb_device_handle* h) { return reinterpret_cast<FakeDevice*>(h); }

// Takes the transfers that can complete now: cancelled ones, writes, and reads with data waiting.
std::vector<libusb_transfer*> TakeCompletable() {
  std::vector<libusb_transfer*> done;
  auto& b = *g_bus;
  for (auto it = b.inFlight.begin(); it != b.inFlight.end();) {
    libusb_transfer* t = *it;
    bool cancelled = std::find(b.cancelled.begin(), b.cancelled.end(), t) != b.cancelled.end();
    // Bit 7 of the endpoint address marks the IN direction: 0x82 is a read, 0x02 a write.
    bool in = (t->endpoint & 0x80) != 0;
    if (cancelled) {
      t->status = LIBUSB_TRANSFER_CANCELLED;
    } else if (!in) {
      b.outData.emplace_back(t->buffer, t->buffer + t->length);
      t->status = LIBUSB_TRANSFER_COMPLETED;
      t->actual_length = t->length;
    } else if (!b.inData.empty()) {
      std::vector<uint8_t> data = std::move(b.inData.front());
      b.inData.pop_front();
      // A payload longer than the buffer is cut, and the rest is lost: 5 bytes into a 3-byte
      // transfer give actual_length 3.
      t->actual_length = std::min(t->length, static_cast<int>(data.size()));
      std::memcpy(t->buffer, data.data(), static_cast<size_t>(t->actual_length));
      t->status = LIBUSB_TRANSFER_COMPLETED;
    } else {
      // A read with no data stays in flight for a later call.
      ++it;
      continue;
    }
    done.push_back(t);
    it = b.inFlight.erase(it);
  }
  return done;
}

// Entries are positional, so their order must follow LibusbApi's members. The table is static so
// it outlives the provider that holds it.
const LibusbApi& FakeApi() {
  static const LibusbApi api = {
      [](libusb_context** c) {
        g_bus->started = true;
        *c = reinterpret_cast<libusb_context*>(g_bus);
        return 0;
      },
      [](libusb_context*) { g_bus->started = false; },
      [](libusb_context*, libusb_device*** list) -> ssize_t {
        auto n = g_bus->devices.size();
        *list = new libusb_device*[n + 1]();
        for (size_t i = 0; i < n; ++i) (*list)[i] = reinterpret_cast<libusb_device*>(&g_bus->devices[i]);
        // Each listed device holds one reference, dropped by freeing the list with unref set or by
        // unref_device.
        g_bus->deviceRefs += static_cast<int>(n);
        return static_cast<ssize_t>(n);
      },
      [](libusb_device** list, int unref) {
        for (libusb_device** d = list; *d; ++d)
          if (unref) --g_bus->deviceRefs;
        delete[] list;
      },
      [](libusb_device* d) {
        ++g_bus->deviceRefs;
        return d;
      },
      [](libusb_device*) { --g_bus->deviceRefs; },
      [](libusb_device* d, libusb_device_descriptor* out) {
        *out = Dev(d)->descriptor;
        return 0;
      },
      [](libusb_device* d, uint8_t, libusb_config_descriptor** out) {
        // Builds one interface with one alternate setting holding copies of the device's
        // endpoints; the next entry frees exactly these parts.
        auto* alt = new libusb_interface_descriptor{};
        alt->bNumEndpoints = static_cast<uint8_t>(Dev(d)->endpoints.size());
        alt->endpoint = new libusb_endpoint_descriptor[Dev(d)->endpoints.size() + 1];
        std::copy(Dev(d)->endpoints.begin(), Dev(d)->endpoints.end(),
                  const_cast<libusb_endpoint_descriptor*>(alt->endpoint));
        auto* iface = new libusb_interface{alt, 1};
        *out = new libusb_config_descriptor{};
        (*out)->bConfigurationValue = 1;
        (*out)->bNumInterfaces = 1;
        (*out)->interface = iface;
        ++g_bus->configDescriptors;
        return 0;
      },
      [](libusb_config_descriptor* c) {
        delete[] c->interface->altsetting->endpoint;
        delete c->interface->altsetting;
        delete c->interface;
        delete c;
        --g_bus->configDescriptors;
      },
      [](libusb_device*) -> uint8_t { return 1; },
      [](libusb_device*) -> uint8_t { return 4; },
      [](libusb_device* d, libusb_device_handle** h) {
        // A failed open leaves openHandles unchanged, so TearDown still balances.
        if (Dev(d)->openError) return Dev(d)->openError;
        ++g_bus->openHandles;
        *h = reinterpret_cast<libusb_device_handle*>(d);
        return 0;
      },
      [](libusb_device_handle*) {
        --g_bus->openHandles;
        g_bus->Call("close");
      },
      [](libusb_device_handle* h, int* c) {
        *c = Dev(h)->activeConfiguration;
        return 0;
      },
      [](libusb_device_handle* h, int c) {
        g_bus->Call("set_configuration " + std::to_string(c));
        Dev(h)->activeConfiguration = c;
        return 0;
      },
      [](libusb_device_handle* h, int i) {
        g_bus->Call("claim " + std::to_string(i));
        return Dev(h)->claimError;
      },
      [](libusb_device_handle*, int i) {
        g_bus->Call("release " + std::to_string(i));
        return 0;
      },
      [](libusb_device_handle*) {
        g_bus->Call("reset");
        return 0;
      },
      [](libusb_device_handle* h, int) { return Dev(h)->kernelDriver ? 1 : 0; },
      [](int) {
        // Counted under the mutex because the event thread may free transfers concurrently; calloc
        // leaves every field zeroed.
        std::lock_guard<std::mutex> lock(g_bus->mutex);
        ++g_bus->liveTransfers;
        return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
      },
      [](libusb_transfer* t) {
        std::lock_guard<std::mutex> lock(g_bus->mutex);
        --g_bus->liveTransfers;
        std::free(t);
      },
      [](libusb_transfer* t) {
        std::lock_guard<std::mutex> lock(g_bus->mutex);
        // A set submitError refuses every submit and leaves nothing in flight.
        if (g_bus->submitError) return g_bus->submitError;
        g_bus->inFlight.push_back(t);
        g_bus->changed.notify_all();
        return 0;
      },
      [](libusb_transfer* t) {
        std::lock_guard<std::mutex> lock(g_bus->mutex);
        // Cancelling a transfer that already completed reports not found instead of marking it.
        if (std::find(g_bus->inFlight.begin(), g_bus->inFlight.end(), t) == g_bus->inFlight.end())
          return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
        g_bus->cancelled.push_back(t);
        g_bus->changed.notify_all();
        return 0;
      },
      [](libusb_context*, timeval* tv, int*) {
        std::vector<libusb_transfer*> done;
        {
          std::unique_lock<std::mutex> lock(g_bus->mutex);
          // Only tv_usec sets the timeout. The predicate runs under the lock and collects
          // completable transfers, so a wake with nothing completable keeps waiting until the
          // timeout or an interrupt.
          g_bus->changed.wait_for(lock, std::chrono::microseconds(tv->tv_usec), [&] {
            done = TakeCompletable();
            return !done.empty() || g_bus->interrupted;
          });
          // Cleared so the next call waits again instead of returning at once.
          g_bus->interrupted = false;
        }
        // Callbacks run after the lock is released, since they may submit or free transfers, which
        // take the same mutex.
        for (libusb_transfer* t : done) t->callback(t);
        return 0;
      },
      [](libusb_context*) {
        std::lock_guard<std::mutex> lock(g_bus->mutex);
        // Ends the event thread's current wait even when no transfer is completable.
        g_bus->interrupted = true;
        g_bus->changed.notify_all();
      },
  };
  return api;
}

// Gives the device a bulk IN endpoint 0x82 and a bulk OUT endpoint 0x02; 18 and 1 are the standard
// device descriptor length and type.
FakeDevice MakeFakeDevice(uint16_t vendor, uint16_t product) {
  FakeDevice d;
  d.descriptor.bLength = 18;
  d.descriptor.bDescriptorType = 1;
  d.descriptor.idVendor = vendor;
  d.descriptor.idProduct = product;
  for (uint8_t address : {0x82, 0x02}) {
    libusb_endpoint_descriptor e{};
    e.bEndpointAddress = address;
    e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    d.endpoints.push_back(e);
  }
  return d;
}

class LibusbBackendTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    g_bus = &bus;
    // Index 0 is the device most tests adjust before opening.
    bus.devices.push_back(MakeFakeDevice(0x0547, 0x2720));
  }
  void TearDown() override {
    UsbTest::TearDown();
    // Everything the back end took from the library was given back.
    EXPECT_FALSE(bus.started);
    EXPECT_EQ(bus.deviceRefs, 0);
    EXPECT_EQ(bus.openHandles, 0);
    EXPECT_EQ(bus.liveTransfers, 0);
    EXPECT_EQ(bus.configDescriptors, 0);
    g_bus = nullptr;
  }

  void InstallLibusb() {
    provider = nullptr;
    UsbioSetDeviceProvider(CreateLibusbDeviceProvider(FakeApi()));
  }

  // Points reads at the default device's IN endpoint, then returns the text printed while opening.
  std::string OpenOutput() {
    g_readEndpoint = 0x82;
    InstallLibusb();
    return CaptureOutput([] { EXPECT_EQ(UsbOpen(), 0); });
  }

  FakeBus bus;
  BYTE buf[LINK_BLOCK_SIZE] = {};
};

// Replaces the endpoints with (address, bmAttributes) pairs; a type of 3 is an interrupt endpoint.
FakeDevice WithEndpoints(FakeDevice d, std::vector<std::pair<uint8_t, uint8_t>> endpoints) {
  d.endpoints.clear();
  for (auto [address, type] : endpoints) {
    libusb_endpoint_descriptor e{};
    e.bEndpointAddress = address;
    e.bmAttributes = type;
    d.endpoints.push_back(e);
  }
  return d;
}

// Of the vendor 067b, only a cable of the link: its bulk endpoints 0x83 and
// 0x02, and no kernel driver holding it (a serial adapter has the same endpoints).
TEST_F(LibusbBackendTest, PresentsOnlyTarrowDevices) {
  constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
  bus.devices.push_back(MakeFakeDevice(0x046D, 0xC52B));
  FakeDevice serial = WithEndpoints(MakeFakeDevice(0x067B, 0x2303), {{0x81, 3}, {0x02, kBulk}, {0x83, kBulk}});
  serial.kernelDriver = true;
  bus.devices.push_back(serial);
  bus.devices.push_back(WithEndpoints(MakeFakeDevice(0x067B, 0x2773), {{0x81, kBulk}, {0x02, kBulk}}));  // a disk bridge
  bus.devices.push_back(WithEndpoints(MakeFakeDevice(0x067B, 0x0001), {{0x83, 3}, {0x02, kBulk}}));
  bus.devices.push_back(WithEndpoints(MakeFakeDevice(0x067B, 0x0000), {{0x83, kBulk}, {0x02, kBulk}}));
  InstallLibusb();
  CUsbDevice dev;
  std::vector<uint16_t> vendors;
  // Opens indices in turn until one fails, so vendors lists only the devices the provider
  // presents.
  for (int i = 0; dev.Open(i, nullptr, nullptr) == 0; ++i) {
    BYTE descriptor[18] = {};
    ASSERT_EQ(dev.GetDeviceDescriptor(descriptor), 0u);
    EXPECT_EQ(descriptor[0], 18);
    // Bytes 8 and 9 of the standard device descriptor hold idVendor, low byte first.
    vendors.push_back(static_cast<uint16_t>(descriptor[8] | (descriptor[9] << 8)));
    dev.Close();
  }
  // Only the fixture device and the last 067b device, with bulk endpoints 0x83 and 0x02 and no
  // kernel driver, are expected.
  EXPECT_EQ(vendors, (std::vector<uint16_t>{0x0547, 0x067B}));
  EXPECT_EQ(bus.devices.back().descriptor.idProduct, 0x0000);
}

TEST_F(LibusbBackendTest, TheLinkRunsOverBulkTransfers) {
  // Reads must wait, since data arrives only through the event thread.
  Win32SetInstantTimeouts(false);  // completions come from the event thread
  EXPECT_EQ(OpenOutput(), "");
  EXPECT_TRUE(bus.Called("set_configuration 1"));
  EXPECT_TRUE(bus.Called("claim 0"));
  EXPECT_EQ(UsbWrite(buf, 13), 13);
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    // The event thread reads inData, so the push takes the bus mutex.
    bus.inData.push_back({1, 2, 3});
  }
  // The 3-byte payload completes the pending read, so UsbRead returns 3 and buf holds it.
  EXPECT_EQ(UsbRead(buf), 3);
  EXPECT_EQ(buf[2], 3);
  ASSERT_EQ(bus.outData.size(), 1u);
  EXPECT_EQ(bus.outData[0].size(), 13u);
  UsbResetDevice();
  EXPECT_TRUE(bus.Called("reset"));
  UsbClose();
  EXPECT_TRUE(bus.Called("release 0"));
  EXPECT_TRUE(bus.Called("close"));
}

TEST_F(LibusbBackendTest, AnActiveConfigurationIsNotSetAgain) {
  bus.devices[0].activeConfiguration = 1;
  EXPECT_EQ(OpenOutput(), "");
  EXPECT_FALSE(bus.Called("set_configuration 1"));
  EXPECT_TRUE(bus.Called("claim 0"));
}

TEST_F(LibusbBackendTest, GiveUpCancelsTheBulkTransfer) {
  EXPECT_EQ(OpenOutput(), "");
  // With no data waiting, the read gives up and fails; its transfer must be cancelled and out of
  // flight before the call returns.
  EXPECT_EQ(UsbRead(buf), -1);
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    EXPECT_EQ(bus.cancelled.size(), 1u);
    EXPECT_TRUE(bus.inFlight.empty());
  }
  Win32SetInstantTimeouts(false);
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.inData.push_back({9});
  }
  // A later read still works after the give-up, taking the newly queued byte.
  EXPECT_EQ(UsbRead(buf), 1);
}

TEST_F(LibusbBackendTest, AccessAndBusyErrorsSayWhatToDo) {
  // The rule matches the device itself, and nothing plugged in behind it.
  const std::string rule =
      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"0547\", ATTR{idProduct}==\"2720\", "
      "TAG+=\"uaccess\"\n";
  // Bus 001 and device 004 come from the fake bus-number and address entries.
  const std::string busy = "The USB device 0547:2720 (bus 001, device 004) is busy";
  struct Case {
    int openError;
    int claimError;
    std::vector<std::string> says;
  };
  // Each case fails either the open or the claim, and lists text that must appear somewhere in the
  // output.
  const Case cases[] = {
      {LIBUSB_ERROR_ACCESS, 0,
       {"Cannot open the USB device 0547:2720 (bus 001, device 004): permission denied.\n",
        "/etc/udev/rules.d/70-tarrow.rules", rule, "Cannot open USBIO.SYS."}},
      {LIBUSB_ERROR_BUSY, 0, {busy, "Cannot open USBIO.SYS."}},
      {0, LIBUSB_ERROR_BUSY, {busy, "Cannot configure the USB device. Error 0xE0000400."}},
      {0, LIBUSB_ERROR_ACCESS, {rule, "Cannot configure the USB device. Error 0xE0001000."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.openError << " " << c.claimError);
    // The same bus and device serve every case, so both errors are set on each pass.
    bus.devices[0].openError = c.openError;
    bus.devices[0].claimError = c.claimError;
    std::string out = OpenOutput();
    for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << s << "\nin:\n" << out;
  }
}

TEST_F(LibusbBackendTest, TheRuleForACableNamesItsProduct) {
  // The udev rule is built from the opened device's own ids, written as lowercase four-digit hex.
  bus.devices[0] = WithEndpoints(MakeFakeDevice(0x067B, 0x0001), {{0x83, LIBUSB_TRANSFER_TYPE_BULK},
                                                                  {0x02, LIBUSB_TRANSFER_TYPE_BULK}});
  bus.devices[0].openError = LIBUSB_ERROR_ACCESS;
  // The cable's IN endpoint is 0x83, not the default 0x82.
  g_readEndpoint = 0x83;
  InstallLibusb();
  const std::string out = CaptureOutput([] { UsbOpen(); });
  EXPECT_NE(out.find("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"067b\", "
                     "ATTR{idProduct}==\"0001\", TAG+=\"uaccess\"\n"),
            std::string::npos)
      << out;
}

TEST_F(LibusbBackendTest, ARefusedSubmitIsAHardError) {
  EXPECT_EQ(OpenOutput(), "");
  // Set after a successful open, so only the read's submit is refused.
  bus.submitError = LIBUSB_ERROR_NO_DEVICE;
  EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(UsbRead(buf), -1); }),
            "Read from USB device returned with error code 0xE000100A.\n");
}

}  // namespace
