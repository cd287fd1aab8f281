/*
 * Emulates a USB bus for the real libusb on top of a umockdev test bed. Each plugged device gets a
 * sysfs entry with raw descriptors and a device node whose ioctls an EmulatedUsbDevice answers,
 * and every request is logged on the bus. Bulk URBs are copied into a byte vector and handed to an
 * optional back end. They move from the in-flight list to a done queue when the back end ends them
 * or a disconnect does, and a reap hands them back oldest first. Per-device state is guarded by
 * the device's mutex, and the request log by the bus's.
 */
#include "emulated_usb_bus.h"

// clang-format off
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

// Two lowercase hex digits per byte, e.g. {0x12, 0x01} gives "1201"; the 3-byte buffer holds both
// digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// E.g. 0x82 gives "0x82", the form used in logged names such as "submit 0x82 4096".
std::string EndpointText(uint8_t endpoint) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", endpoint);
  return b;
}

// The raw descriptors as the kernel gives them in sysfs: the device descriptor,
// then the one configuration with interface 0 and its endpoints.
std::vector<uint8_t> Descriptors(const UsbDeviceSpec& spec) {
  // An 18-byte USB device descriptor with bcdUSB 0x0110, a 64-byte control packet size, vendor and
  // product in little-endian order (0x0547 becomes 0x47, 0x05), bcdDevice 0x0100 and one
  // configuration.
  std::vector<uint8_t> d = {18,   1,    0x10, 0x01, 0, 0, 0, 64, static_cast<uint8_t>(spec.vendor),
                            static_cast<uint8_t>(spec.vendor >> 8), static_cast<uint8_t>(spec.product),
                            static_cast<uint8_t>(spec.product >> 8), 0x00, 0x01, 0, 0, 0, 1};
  // The configuration's total length: 9 bytes of configuration, 9 of interface and 7 per endpoint,
  // so two endpoints give 32.
  const auto total = static_cast<uint16_t>(9 + 9 + 7 * spec.endpoints.size());
  const std::vector<uint8_t> config = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0,
                                       0x80, 50};
  // Interface 0 with no alternate setting, as many endpoints as the spec lists, and the
  // vendor-specific class 0xFF.
  const std::vector<uint8_t> iface = {9, 4, 0, 0, static_cast<uint8_t>(spec.endpoints.size()), 0xFF, 0, 0, 0};
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), iface.begin(), iface.end());
  for (const UsbEndpointSpec& e : spec.endpoints) {
    const bool interrupt = (e.attributes & 3) == 3;
    // A 64-byte packet size on each endpoint, with a polling interval of 1 for interrupt endpoints
    // and 0 for bulk ones.
    const std::vector<uint8_t> ep = {7, 5, e.address, e.attributes, 64, 0, static_cast<uint8_t>(interrupt ? 1 : 0)};
    d.insert(d.end(), ep.begin(), ep.end());
  }
  return d;
}

}  // namespace

// One device file and the kernel's side of it: interface claims, driver
// queries, and URBs submitted, completed by the back end, reaped and discarded.
class EmulatedUsbDevice {
 public:
  // Creates this device's ioctl handler and routes its handle-ioctl signal to OnIoctl with this
  // object as user data; only DropHandler releases the handler.
  EmulatedUsbDevice(EmulatedUsbBus* bus, int index, UsbDeviceSpec spec, std::shared_ptr<UsbioDevice> backend,
                    uint8_t backendIn, uint8_t backendOut)
      : bus_(bus), index_(index), spec_(std::move(spec)), backend_(std::move(backend)), backendIn_(backendIn),
        backendOut_(backendOut), handler_(umockdev_ioctl_base_new()) {
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedUsbDevice::OnIoctl), this);
  }
  // Ends the URBs still in flight, then drops the record references of the ended URBs that were
  // never reaped.
  ~EmulatedUsbDevice() {
    Disconnect();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& u : done_) u->Release();
    done_.clear();
  }

  // Shared by the in-flight list, the done queue and the back end's completion lambda. bytes is
  // the buffer the back end reads or fills: it is copied in at submit for OUT and copied out at
  // reap for IN.
  struct Urb {
    UMockdevIoctlData* data = nullptr;    // the URB record, as the handler's copy
    UMockdevIoctlData* buffer = nullptr;  // its buffer, ditto (null for an empty one)
    uint8_t endpoint = 0;
    std::vector<uint8_t> bytes;
    int status = 0;
    int actual = 0;
    bool ended = false;

    // Drops the references kept since submit; the pointers are nulled, so a second call does
    // nothing.
    void Release() {
      if (buffer) g_object_unref(buffer);
      if (data) g_object_unref(data);
      buffer = data = nullptr;
    }
  };

  // Transfers in flight end as at a disconnect, and every later request but a
  // reap of what had ended finds no device.
  void Disconnect() {
    // The list is swapped out under the lock, so the back end is cancelled without the mutex held.
    // A completion that comes later no longer finds its URB in flying_, and Ended leaves the URB
    // alone.
    std::vector<std::shared_ptr<Urb>> flying;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      flying.swap(flying_);
    }
    for (auto& u : flying) {
      // Cancels the whole back-end endpoint, once for each URB taken out; afterwards each URB is
      // queued with -ESHUTDOWN and a length of 0.
      if (backend_) backend_->CancelTransfers(BackendEndpoint(u->endpoint));
      std::lock_guard<std::mutex> lock(mutex_);
      if (u->ended) continue;
      u->ended = true;
      u->status = -ESHUTDOWN;
      u->actual = 0;
      done_.push_back(u);
    }
  }

  // A device plugged in again answers requests once more and has forgotten any earlier claim.
  void Connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    claimedBy_ = nullptr;
  }

  // URBs that are not yet reaped: those in flight and those ended but waiting in the done queue.
  int Flying() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(flying_.size() + done_.size());
  }

  // Counts only URBs the back end has not ended yet.
  int Pending(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(flying_.begin(), flying_.end(),
                                          [&](const std::shared_ptr<Urb>& u) { return u->endpoint == endpoint; }));
  }

  const UsbDeviceSpec& spec() const { return spec_; }
  UMockdevIoctlBase* handler() const { return handler_; }
  // After the test bed has let go of it.
  void DropHandler() {
    if (handler_) g_object_unref(handler_);
    handler_ = nullptr;
  }
  unsigned address = 0;
  std::string syspath;
  // When nonzero, the errno that every claim returns; claimErrorAfterReset is copied into it by
  // the next reset.
  int claimError = 0;
  int claimErrorAfterReset = 0;

 private:
  // Interface 0 is held by one open file at a time (another program's, when claimError says so).
  int Claim(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimError) return claimError;
    if (claimedBy_ && claimedBy_ != client) return EBUSY;
    claimedBy_ = client;
    if (backend_) backend_->SetConfiguration(4096);
    return 0;
  }
  // Only the holding client may release; any other gets EINVAL.
  int Release(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimedBy_ != client) return EINVAL;
    claimedBy_ = nullptr;
    return 0;
  }
  // Also true while claimError is EBUSY, so GETDRIVER reports "usbfs" as if another program held
  // the interface.
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimedBy_ || claimError == EBUSY;
  }

  // The direction bit selects the back-end endpoint: 0x83 maps to backendIn_ (0x82 by default),
  // and 0x02 maps to backendOut_.
  uint8_t BackendEndpoint(uint8_t endpoint) const { return (endpoint & 0x80) ? backendIn_ : backendOut_; }

  // Matches any listed endpoint address, whatever its attributes.
  bool HasBulkEndpoint(uint8_t endpoint) const {
    for (const UsbEndpointSpec& e : spec_.endpoints)
      if (e.address == endpoint) return true;
    return false;
  }

  // Static trampoline for the GObject signal; its result goes back to umockdev as the signal's
  // return value.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmulatedUsbDevice*>(self)->Handle(client);
  }

  // Logs the request as answered and completes it with 0, or with -1 and the errno.
  void Answer(UMockdevIoctlClient* client, const std::string& name, int error) {
    bus_->Record(index_, name, true);
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Reaps are handled before the connection state is read, because ended URBs can still be
    // reaped after a disconnect.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return Reap(client, arg);
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected = connected_;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // The capability word is written even when the device is gone; in that case the request
        // still fails with ENODEV.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(caps);
        Answer(client, "capabilities", connected ? 0 : ENODEV);
        return TRUE;
      }
      // The driver bound to interface 0: the kernel's, or "usbfs" while a program holds it.
      case USBDEVFS_GETDRIVER: {
        if (!connected) {
          Answer(client, "getdriver", ENODEV);
          return TRUE;
        }
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* query = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        const std::string driver = Held() ? "usbfs" : spec_.kernelDriver;
        // Interface other than 0 gives EINVAL; no bound driver gives ENODATA, logged as a bare
        // "getdriver". A serial spec with "pl2303" that nobody holds logs "getdriver pl2303".
        int error = query->interface != 0 ? EINVAL : driver.empty() ? ENODATA : 0;
        if (!error) std::snprintf(query->driver, sizeof query->driver, "%s", driver.c_str());
        g_object_unref(d);
        Answer(client, error ? "getdriver" : "getdriver " + driver, error);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        const unsigned iface = *reinterpret_cast<unsigned*>(d->data);
        g_object_unref(d);
        const bool claim = request == USBDEVFS_CLAIMINTERFACE;
        int error = !connected ? ENODEV : iface != 0 ? ENOENT : 0;
        // A bound kernel driver makes a plain claim fail with EBUSY without touching claimedBy_.
        if (!error && claim) error = !spec_.kernelDriver.empty() ? EBUSY : Claim(client);
        if (!error && !claim) error = Release(client);
        Answer(client, (claim ? "claim " : "release ") + std::to_string(iface), error);
        return TRUE;
      }
      // Claims the interface after unbinding its kernel driver, unless the driver is the one
      // named (EXCEPT) or another than the one named (IF). Another program's claim stays.
      case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
        const auto* dc = reinterpret_cast<const usbdevfs_disconnect_claim*>(d->data);
        // strnlen keeps the name within the field's size when the field has no terminator.
        const std::string named(dc->driver, strnlen(dc->driver, sizeof dc->driver));
        const unsigned iface = dc->interface;
        const unsigned flags = dc->flags;
        g_object_unref(d);
        int error = !connected ? ENODEV : iface != 0 ? ENOENT : 0;
        if (!error && !spec_.kernelDriver.empty()) {
          const bool same = spec_.kernelDriver == named;
          // With kernelDriver "pl2303" and named "pl2303", IF_DRIVER unbinds the driver and
          // EXCEPT_DRIVER gives EBUSY. Clearing the driver is permanent for this device.
          if (((flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) ||
              ((flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same))
            error = EBUSY;
          else
            spec_.kernelDriver.clear();
        }
        // The claim still meets claimError and a hold by another client.
        if (!error) error = Claim(client);
        Answer(client, "disconnect-claim " + std::to_string(iface), error);
        return TRUE;
      }
      case USBDEVFS_SETCONFIGURATION:
        Answer(client, "setconfiguration", connected ? 0 : ENODEV);
        return TRUE;
      // The back end is reset, and claimErrorAfterReset becomes claimError, so claims after the
      // reset fail as if another program had taken the device.
      case USBDEVFS_RESET:
        if (connected && backend_) backend_->ResetDevice();
        if (connected && claimErrorAfterReset) {
          std::lock_guard<std::mutex> lock(mutex_);
          claimError = claimErrorAfterReset;
        }
        Answer(client, "reset", connected ? 0 : ENODEV);
        return TRUE;
      case USBDEVFS_CLEAR_HALT:
        Answer(client, "clear halt", connected ? 0 : ENODEV);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg, connected);
      case USBDEVFS_DISCARDURB:
        return Discard(client, arg, connected);
      // Unknown requests are logged as unanswered and fail with ENOTTY; the test can read them
      // back through Unanswered.
      default: {
        char name[32];
        std::snprintf(name, sizeof name, "ioctl 0x%lx", request);
        bus_->Record(index_, name, false);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
      }
    }
  }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool connected) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
    const std::string name = "submit " + EndpointText(urb->endpoint) + " " + std::to_string(urb->buffer_length);
    // The request fails with ENODEV when unplugged, with EINVAL for a non-bulk type or a negative
    // length, and with ENOENT for an endpoint the spec lacks.
    int error = !connected                                                        ? ENODEV
                : urb->type != USBDEVFS_URB_TYPE_BULK || urb->buffer_length < 0 ? EINVAL
                : !HasBulkEndpoint(urb->endpoint)                               ? ENOENT
                                                                                : 0;
    if (error) {
      g_object_unref(data);
      Answer(client, name, error);
      return TRUE;
    }
    auto u = std::make_shared<Urb>();
    // The record stays referenced until reap. The buffer is resolved through the record's buffer
    // pointer and given its own reference; both are released by Release.
    u->data = data;
    u->endpoint = urb->endpoint;
    if (urb->buffer_length > 0) {
      u->buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                              static_cast<size_t>(urb->buffer_length), nullptr);
      g_object_ref(u->buffer);
    }
    const bool in = (u->endpoint & 0x80) != 0;
    u->bytes.assign(static_cast<size_t>(urb->buffer_length), 0);
    // OUT data is copied now; an IN vector stays zeroed until the back end fills it.
    if (!in && u->buffer) std::memcpy(u->bytes.data(), u->buffer->data, u->bytes.size());
    // Unplugged since the request came: the URB is not taken, as a disconnect that ran
    // already would never end it.
    {
      // Checked again under the lock that Disconnect uses to swap flying_, so a URB either lands
      // in the list a disconnect takes or is refused here.
      std::lock_guard<std::mutex> lock(mutex_);
      connected = connected_;
      if (connected) flying_.push_back(u);
    }
    if (!connected) {
      u->Release();
      Answer(client, name, ENODEV);
      return TRUE;
    }
    // Answered before the back end gets the transfer. Without a back end, the URB stays in flight
    // until a discard or a disconnect.
    Answer(client, name, 0);
    if (!backend_) return TRUE;
    backend_->SubmitTransfer(BackendEndpoint(u->endpoint), u->bytes.data(), static_cast<uint32_t>(u->bytes.size()),
                             [this, u](uint32_t status, uint32_t bytes) { Ended(u, status, bytes); });
    return TRUE;
  }

  void Ended(const std::shared_ptr<Urb>& u, uint32_t status, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(flying_.begin(), flying_.end(), u);
    // Ignores URBs no longer in flight, i.e. those taken by a disconnect or already ended.
    if (it == flying_.end() || u->ended) return;  // ended by a disconnect already
    flying_.erase(it);
    u->ended = true;
    u->actual = status == 0 ? static_cast<int>(bytes) : 0;
    // A status of 0 keeps the byte count; a cancel maps to -ENOENT and any other failure to
    // -EPROTO, both with length 0.
    u->status = status == 0 ? 0 : status == USBIO_ERR_CANCELED ? -ENOENT : -EPROTO;
    done_.push_back(u);
  }

  // The kernel hands back the oldest ended URB: its record with status and length,
  // the bytes read into its buffer, and its address through the argument.
  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::shared_ptr<Urb> u;
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected = connected_;
      if (!done_.empty()) {
        u = done_.front();
        done_.pop_front();
      }
    }
    if (!u) {
      // Neither reap request blocks here: with nothing ended, the result is EAGAIN while connected
      // and ENODEV after an unplug.
      umockdev_ioctl_client_complete(client, -1, connected ? EAGAIN : ENODEV);
      return TRUE;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data->data);
    urb->status = u->status;
    urb->actual_length = u->actual;
    // Only IN transfers copy data back, and only the actual length.
    if ((u->endpoint & 0x80) && u->buffer && u->actual > 0)
      std::memcpy(u->buffer->data, u->bytes.data(), static_cast<size_t>(u->actual));
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // Writes the record's client address into the caller's pointer, so libusb gets back the URB
    // pointer it submitted.
    umockdev_ioctl_data_set_ptr(pointer, 0, u->data);
    g_object_unref(pointer);
    bus_->Record(index_, "reap " + EndpointText(u->endpoint) + " " + std::to_string(u->status), true);
    umockdev_ioctl_client_complete(client, 0, 0);
    u->Release();
    return TRUE;
  }

  // A URB still in flight is given up by its back end and ends as cancelled; one that
  // has ended already is not found (the caller reaps it).
  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool connected) {
    // The argument is the URB address libusb submitted, matched against each in-flight record's
    // client address.
    const auto address = *reinterpret_cast<const unsigned long*>(arg->data);
    std::shared_ptr<Urb> u;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& f : flying_)
        if (f->data->client_addr == address) u = f;
    }
    // A URB that has already ended, or was never submitted, gives EINVAL.
    if (!connected || !u) {
      Answer(client, "discard", connected ? EINVAL : ENODEV);
      return TRUE;
    }
    if (backend_) backend_->CancelTransfers(BackendEndpoint(u->endpoint));
    // Ended records it as cancelled (-ENOENT) first, so a late callback from the back end finds it
    // gone.
    Ended(u, USBIO_ERR_CANCELED, 0);
    Answer(client, "discard " + EndpointText(u->endpoint), 0);
    return TRUE;
  }

  EmulatedUsbBus* bus_;
  int index_;
  UsbDeviceSpec spec_;
  std::shared_ptr<UsbioDevice> backend_;
  uint8_t backendIn_;
  uint8_t backendOut_;
  UMockdevIoctlBase* handler_;
  std::mutex mutex_;
  bool connected_ = true;
  UMockdevIoctlClient* claimedBy_ = nullptr;
  std::vector<std::shared_ptr<Urb>> flying_;
  std::deque<std::shared_ptr<Urb>> done_;
};

// Keeps the test bed's root folder as a std::string and frees the GLib copy.
EmulatedUsbBus::EmulatedUsbBus() : testbed_(umockdev_testbed_new()) {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
}

EmulatedUsbBus::~EmulatedUsbBus() {
  // In-flight URBs are ended before the test bed goes, and each handler is dropped only after the
  // test bed has let go of it.
  for (auto& d : devices_) d->Disconnect();
  g_object_unref(testbed_);
  for (auto& d : devices_) d->DropHandler();
}

bool EmulatedUsbBus::PreloadActive() { return umockdev_in_mock_environment(); }

int EmulatedUsbBus::Plug(const UsbDeviceSpec& spec, std::shared_ptr<UsbioDevice> backend, uint8_t backendIn,
                         uint8_t backendOut) {
  // The index is the device's position in devices_; Replug uses it again.
  const int index = static_cast<int>(devices_.size());
  devices_.push_back(
      std::make_unique<EmulatedUsbDevice>(this, index, spec, std::move(backend), backendIn, backendOut));
  AddToTestbed(index);
  return index;
}

void EmulatedUsbBus::AddToTestbed(int index) {
  EmulatedUsbDevice& d = *devices_[static_cast<size_t>(index)];
  // Addresses start at 2 and are never reused, so the first device is /dev/bus/usb/001/002 and a
  // replug gets a fresh number.
  d.address = nextAddress_++;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", d.address);
  GError* error = nullptr;
  umockdev_testbed_attach_ioctl(testbed_, node, d.handler(), &error);
  if (error) {
    std::fprintf(stderr, "umockdev: cannot attach %s: %s\n", node, error->message);
    g_error_free(error);
  }
  const UsbDeviceSpec& s = d.spec();
  char text[1024];
  // A umockdev record: the P, N, E, A and H lines give the sysfs path, node name, uevent
  // properties, attributes and raw descriptors.
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%u\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/%03u\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
                "E: PRODUCT=%x/%x/100\nA: busnum=1\\n\nA: devnum=%u\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                "A: bConfigurationValue=1\\n\nA: bNumInterfaces= 1\\n\nA: speed=12\\n\nH: descriptors=%s\n",
                d.address, d.address, d.address, d.address, s.vendor, s.product, d.address, s.vendor, s.product,
                Hex(Descriptors(s)).c_str());
  // Same path as the record's P line under /sys; Unplug removes the device through it.
  d.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(d.address);
  umockdev_testbed_add_from_string(testbed_, text, &error);
  if (error) {
    std::fprintf(stderr, "umockdev: cannot add %s: %s\n", node, error->message);
    g_error_free(error);
  }
  // The device answers requests only once its node and sysfs entry exist again.
  d.Connect();
}

// The file and the sysfs device go first, so that a program that sees its transfer
// fail finds the device gone.
void EmulatedUsbBus::Unplug(int index) {
  // Serializes Unplug and Replug.
  std::lock_guard<std::mutex> lock(plugMutex_);
  EmulatedUsbDevice& d = *devices_[static_cast<size_t>(index)];
  unlink(DevicePath(index).c_str());
  umockdev_testbed_uevent(testbed_, d.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, d.syspath.c_str());
  // Only after the node and sysfs device are gone do in-flight URBs end with -ESHUTDOWN.
  d.Disconnect();
}

void EmulatedUsbBus::Replug(int index) {
  std::lock_guard<std::mutex> lock(plugMutex_);
  AddToTestbed(index);
}

unsigned EmulatedUsbBus::Address(int index) const { return devices_[static_cast<size_t>(index)]->address; }

int EmulatedUsbBus::Pending(int index, uint8_t endpoint) {
  return devices_[static_cast<size_t>(index)]->Pending(endpoint);
}

std::string EmulatedUsbBus::DevicePath(int index) const {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", Address(index));
  // The node's real file lies under the test bed's root folder.
  return root_ + node;
}

void EmulatedUsbBus::SetFileMode(int index, unsigned mode) { chmod(DevicePath(index).c_str(), mode); }

void EmulatedUsbBus::SetClaimError(int index, int error, bool afterReset) {
  EmulatedUsbDevice& d = *devices_[static_cast<size_t>(index)];
  (afterReset ? d.claimErrorAfterReset : d.claimError) = error;
}

void EmulatedUsbBus::Record(int device, std::string name, bool answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every request goes into the full log; requests without an answer also go into the unanswered
  // list.
  requests_.push_back({device, name});
  if (!answered) unanswered_.push_back({device, std::move(name)});
}

std::vector<UsbRequestRecord> EmulatedUsbBus::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<UsbRequestRecord> EmulatedUsbBus::Unanswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unanswered_;
}

int EmulatedUsbBus::Flying() {
  int n = 0;
  // Sums unreaped URBs over all devices, including unplugged ones.
  for (auto& d : devices_) n += d->Flying();
  return n;
}

void WithoutRootFileAccess(const std::function<void()>& fn) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2] = {};
  // Reads the calling thread's capability sets (pid 0 in the header) through the raw syscall.
  syscall(SYS_capget, &header, saved);
  __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
  // Both capabilities are below 32, so they lie in the first word of the effective set; the
  // permitted set is unchanged, which lets the saved sets be restored afterwards.
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  syscall(SYS_capset, &header, reduced);
  fn();
  syscall(SYS_capset, &header, saved);
}
