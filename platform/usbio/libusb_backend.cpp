// Real Tarrow devices through libusb-1.0: configuration and interface 0,
// reset, descriptors, and asynchronous bulk transfers completed on one event
// thread per library context.
#include "platform/usbio/libusb_backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kTarrowVendor = 0x0547;
constexpr uint16_t kTarrowProduct = 0x2720;
constexpr uint16_t kBridgeVendor = 0x067B;

constexpr uint32_t kErrDataOverrun = 0xE0000008;
constexpr uint32_t kErrEndpointHalted = 0xE0000030;
constexpr uint32_t kErrNoMemory = 0xE0000100;
constexpr uint32_t kErrBusy = 0xE0000400;

// Any product of kBridgeVendor passes here; Refresh then keeps only those that IsBridgeCable
// accepts.
bool IsTarrow(const libusb_device_descriptor& d) {
  return (d.idVendor == kTarrowVendor && d.idProduct == kTarrowProduct) || d.idVendor == kBridgeVendor;
}

// How the diagnostics name a device.
struct DeviceName {
  uint16_t vendor;
  uint16_t product;
  unsigned bus;
  unsigned address;
};

// The udev rule that gives the user this device, and nothing behind it.
void PrintAccessHelp(const DeviceName& n) {
  std::printf(
      "Cannot open the USB device %04x:%04x (bus %03u, device %03u): permission denied.\n"
      "To use it without root, create /etc/udev/rules.d/70-tarrow.rules with this line:\n"
      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
      "TAG+=\"uaccess\"\n"
      "then run \"sudo udevadm control --reload-rules && sudo udevadm trigger\", unplug the device and plug it in "
      "again.\n",
      n.vendor, n.product, n.bus, n.address, n.vendor, n.product);
}

void PrintBusyHelp(const DeviceName& n) {
  std::printf(
      "The USB device %04x:%04x (bus %03u, device %03u) is busy: another program or a kernel driver holds it.\n"
      "Close the other program (or unbind the kernel driver from the device) and start Lumio again.\n",
      n.vendor, n.product, n.bus, n.address);
}

// Maps libusb's transfer outcome to a driver status; any other outcome, such as a generic transfer
// error, gives USBIO_ERR_FAILED.
uint32_t TransferStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_CANCELLED:
      return USBIO_ERR_CANCELED;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return USBIO_ERR_DEVICE_GONE;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return USBIO_ERR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return kErrEndpointHalted;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kErrDataOverrun;
    default:
      return USBIO_ERR_FAILED;
  }
}

// The library context and the thread that runs its completions.
class Session {
 public:
  // When init fails the context stays null, so StartEvents and Refresh do nothing, the provider
  // reports no devices, and exit is skipped.
  explicit Session(const LibusbApi& api) : api(api) {
    int r = api.init(&context);
    if (r != 0) {
      std::printf("Cannot start libusb: %s. No USB device can be used.\n", libusb_strerror(r));
      context = nullptr;
    }
  }
  ~Session() {
    // Setting stop_ before interrupting the handler lets the loop see it as soon as its wait
    // returns; the thread is joined before exit, so no event handling runs on a freed context.
    if (events_.joinable()) {
      stop_ = true;
      api.interrupt_event_handler(context);
      events_.join();
    }
    if (context) api.exit(context);
  }

  void StartEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting is idempotent: the mutex keeps two Opens from both starting a thread, and without a
    // context there is nothing to run.
    if (events_.joinable() || !context) return;
    events_ = std::thread([this] {
      while (!stop_) {
        // A 200 ms wait bounds how long the loop runs before it checks stop_ again.
        timeval timeout{0, 200000};
        api.handle_events_timeout_completed(context, &timeout, nullptr);
      }
    });
  }

  // A copy of the table, which each LibusbDevice reads through the session it holds.
  const LibusbApi api;
  libusb_context* context = nullptr;

 private:
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread events_;
};

class LibusbDevice : public UsbioDevice {
 public:
  // Takes over one device reference and an open handle, both freed in the destructor. session_ is
  // declared before api_, so it is already set when api_ is bound to its table.
  LibusbDevice(std::shared_ptr<Session> session, libusb_device* device, libusb_device_handle* handle,
               const libusb_device_descriptor& descriptor, DeviceName name)
      : session_(std::move(session)), api_(session_->api), device_(device), handle_(handle),
        descriptor_(descriptor), name_(name) {}

  ~LibusbDevice() override {
    {
      // Every pending transfer is cancelled, and the wait lasts until each completion has run and
      // left pending_; only then are the interface released and the handle closed. Open started
      // the event thread before this device existed.
      std::unique_lock<std::mutex> lock(mutex_);
      for (const Pending& p : pending_) api_.cancel_transfer(p.transfer);
      changed_.wait(lock, [&] { return pending_.empty(); });
    }
    if (claimed_) api_.release_interface(handle_, 0);
    api_.close(handle_);
    api_.unref_device(device_);
  }

  void GetDeviceDescriptor(uint8_t d[18]) override {
    const libusb_device_descriptor& s = descriptor_;
    // Two-byte fields are laid out low byte first, as on the wire: bcdUSB 0x0200 gives 0x00 then
    // 0x02.
    const uint8_t bytes[18] = {s.bLength,
                               s.bDescriptorType,
                               static_cast<uint8_t>(s.bcdUSB),
                               static_cast<uint8_t>(s.bcdUSB >> 8),
                               s.bDeviceClass,
                               s.bDeviceSubClass,
                               s.bDeviceProtocol,
                               s.bMaxPacketSize0,
                               static_cast<uint8_t>(s.idVendor),
                               static_cast<uint8_t>(s.idVendor >> 8),
                               static_cast<uint8_t>(s.idProduct),
                               static_cast<uint8_t>(s.idProduct >> 8),
                               static_cast<uint8_t>(s.bcdDevice),
                               static_cast<uint8_t>(s.bcdDevice >> 8),
                               s.iManufacturer,
                               s.iProduct,
                               s.iSerialNumber,
                               s.bNumConfigurations};
    std::copy(bytes, bytes + 18, d);
  }

  // The driver's first configuration and its interface 0; the transfer size is
  // the caller's to keep to.
  uint32_t SetConfiguration(uint32_t) override {
    // Falls back to configuration value 1 when the first configuration descriptor cannot be read.
    int value = 1;
    libusb_config_descriptor* config = nullptr;
    if (api_.get_config_descriptor(device_, 0, &config) == 0) {
      value = config->bConfigurationValue;
      api_.free_config_descriptor(config);
    }
    // When the active configuration cannot be read, it is set anyway.
    int current = -1;
    // Setting the active configuration again would reset the device's endpoints.
    if (api_.get_configuration(handle_, &current) != 0 || current != value) {
      if (int r = api_.set_configuration(handle_, value)) return ControlError(r);
    }
    // claimed_ keeps a second call from claiming again and tells the destructor whether to
    // release.
    if (!claimed_) {
      if (int r = api_.claim_interface(handle_, 0)) return ControlError(r);
      claimed_ = true;
    }
    return 0;
  }

  // ControlError also prints the busy or permission help.
  uint32_t ResetDevice() override { return ControlError(api_.reset_device(handle_)); }

  bool HasEndpoint(uint8_t endpoint) override {
    libusb_config_descriptor* config = nullptr;
    if (api_.get_config_descriptor(device_, 0, &config) != 0) return false;
    bool found = false;
    // Only the first alternate setting of interface 0 is searched; the low two bits of
    // bmAttributes give the transfer type, which must be bulk. Without a readable descriptor the
    // answer is false.
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        if (e.bEndpointAddress == endpoint && (e.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) found = true;
      }
    }
    api_.free_config_descriptor(config);
    return found;
  }

  void SubmitTransfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, Completion done) override {
    libusb_transfer* t = api_.alloc_transfer(0);
    // Without a transfer the completion runs at once, on the caller's thread, with no bytes.
    if (!t) return done(kErrNoMemory, 0);
    auto* context = new TransferContext{this, std::move(done)};
    // A timeout of 0 lets the transfer wait without limit, so only completion, cancellation or the
    // device ends it.
    libusb_fill_bulk_transfer(t, handle_, endpoint, buffer, static_cast<int>(length), &LibusbDevice::Completed,
                              context, 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry goes in before submitting, because the completion may run on the event thread
      // before submit_transfer returns, and Completed removes the entry.
      pending_.push_back({t, endpoint});
    }
    int r = api_.submit_transfer(t);
    if (r == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Forget(t);
    }
    api_.free_transfer(t);
    // The callback is moved out and the context freed before it is called outside the lock, so it
    // may submit again; a submit failing with LIBUSB_ERROR_BUSY reports kErrBusy and 0 bytes.
    Completion failed = std::move(context->done);
    delete context;
    failed(r == LIBUSB_ERROR_NO_DEVICE ? USBIO_ERR_DEVICE_GONE : r == LIBUSB_ERROR_BUSY ? kErrBusy : USBIO_ERR_FAILED,
           0);
  }

  void CancelTransfers(uint8_t endpoint) override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const Pending& p : pending_)
      if (p.endpoint == endpoint) api_.cancel_transfer(p.transfer);
    // Only this endpoint's transfers are waited for; others continue. The wait ends once the event
    // thread has run their completions, so a call made from inside a completion would not return.
    changed_.wait(lock, [&] {
      return std::none_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.endpoint == endpoint; });
    });
  }

 private:
  // Travels through libusb's user_data from SubmitTransfer to Completed, which deletes it.
  struct TransferContext {
    LibusbDevice* device;
    Completion done;
  };
  // The endpoint is kept so that CancelTransfers can pick out its own transfers.
  struct Pending {
    libusb_transfer* transfer;
    uint8_t endpoint;
  };

  // Runs on the event thread. The transfer leaves pending_ only after its
  // completion has run, so the device outlives every callback.
  static void LIBUSB_CALL Completed(libusb_transfer* t) {
    auto* context = static_cast<TransferContext*>(t->user_data);
    LibusbDevice* self = context->device;
    // done runs before mutex_ is taken, so it may call SubmitTransfer without deadlock; a negative
    // actual_length is reported as 0 bytes.
    context->done(TransferStatus(t->status), static_cast<uint32_t>(std::max(t->actual_length, 0)));
    delete context;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Removing the entry, freeing the transfer and notifying every waiter under the lock lets the
    // destructor and CancelTransfers finish their waits.
    self->Forget(t);
    self->api_.free_transfer(t);
    self->changed_.notify_all();
  }

  void Forget(libusb_transfer* t) {
    // t must be in pending_; each caller removes an entry it added itself.
    pending_.erase(std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.transfer == t; }));
  }

  uint32_t ControlError(int r) {
    // A permission or busy failure prints its help on each failing call; NOT_FOUND is reported
    // like a vanished device.
    switch (r) {
      case 0:
        return 0;
      case LIBUSB_ERROR_BUSY:
        PrintBusyHelp(name_);
        return kErrBusy;
      case LIBUSB_ERROR_ACCESS:
        PrintAccessHelp(name_);
        return USBIO_ERR_FAILED;
      case LIBUSB_ERROR_NO_DEVICE:
      case LIBUSB_ERROR_NOT_FOUND:
        return USBIO_ERR_DEVICE_GONE;
      case LIBUSB_ERROR_TIMEOUT:
        return USBIO_ERR_TIMEOUT;
      case LIBUSB_ERROR_PIPE:
        return kErrEndpointHalted;
      default:
        return USBIO_ERR_FAILED;
    }
  }

  // Holding the session keeps the context and its event thread alive until the last device is
  // gone, even after the provider is destroyed.
  std::shared_ptr<Session> session_;
  const LibusbApi& api_;
  libusb_device* device_;
  libusb_device_handle* handle_;
  libusb_device_descriptor descriptor_;
  DeviceName name_;
  bool claimed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_; changed_ is notified each time a completion removes an entry.
  std::vector<Pending> pending_;
};

class LibusbProvider : public UsbioDeviceProvider {
 public:
  explicit LibusbProvider(const LibusbApi& api) : session_(std::make_shared<Session>(api)) {}
  ~LibusbProvider() override { Release(); }

  // Each count rescans the bus, so the indices that Open takes refer to the list of the last scan.
  int Count() override {
    Refresh();
    return static_cast<int>(devices_.size());
  }

  std::shared_ptr<UsbioDevice> Open(int index) override {
    // An out-of-range index triggers one rescan; an index in range uses the list from the last
    // scan as it stands.
    if (index < 0 || index >= static_cast<int>(devices_.size())) Refresh();
    if (index < 0 || index >= static_cast<int>(devices_.size())) return nullptr;
    const LibusbApi& api = session_->api;
    libusb_device* device = devices_[index];
    libusb_device_descriptor descriptor{};
    api.get_device_descriptor(device, &descriptor);
    DeviceName name{descriptor.idVendor, descriptor.idProduct, api.get_bus_number(device),
                    api.get_device_address(device)};
    libusb_device_handle* handle = nullptr;
    int r = api.open(device, &handle);
    if (r == LIBUSB_ERROR_ACCESS) {
      PrintAccessHelp(name);
      return nullptr;
    }
    if (r == LIBUSB_ERROR_BUSY) {
      PrintBusyHelp(name);
      return nullptr;
    }
    if (r != 0) {
      std::printf("Cannot open the USB device %04x:%04x (bus %03u, device %03u): %s.\n", name.vendor, name.product,
                  name.bus, name.address, libusb_strerror(r));
      return nullptr;
    }
    // The event thread starts before the device exists, so its transfers can complete and its
    // destructor's wait can end.
    session_->StartEvents();
    // The device takes its own reference, apart from the one that devices_ drops on the next
    // Release.
    return std::make_shared<LibusbDevice>(session_, api.ref_device(device), handle, descriptor, name);
  }

 private:
  void Release() {
    for (libusb_device* d : devices_) session_->api.unref_device(d);
    devices_.clear();
  }

  void Refresh() {
    Release();
    if (!session_->context) return;
    const LibusbApi& api = session_->api;
    libusb_device** list = nullptr;
    ssize_t n = api.get_device_list(session_->context, &list);
    // A negative count from a failed listing skips the loop, and a null list is not freed.
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (api.get_device_descriptor(list[i], &d) != 0 || !IsTarrow(d)) continue;
      if (d.idVendor == kBridgeVendor && !IsBridgeCable(list[i])) continue;
      devices_.push_back(api.ref_device(list[i]));
    }
    // The 1 drops the list's own references; devices_ keeps those added by ref_device.
    if (list) api.free_device_list(list, 1);
  }

  // The vendor's serial adapters and disk bridges are no Tarrow: a cable of
  // the link has the bulk endpoints 0x83 and 0x02, and no kernel driver holds it.
  bool IsBridgeCable(libusb_device* device) {
    const LibusbApi& api = session_->api;
    libusb_config_descriptor* config = nullptr;
    if (api.get_config_descriptor(device, 0, &config) != 0) return false;
    bool in = false, out = false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int i = 0; i < alt.bNumEndpoints; ++i) {
        if ((alt.endpoint[i].bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        in = in || alt.endpoint[i].bEndpointAddress == 0x83;
        out = out || alt.endpoint[i].bEndpointAddress == 0x02;
      }
    }
    api.free_config_descriptor(config);
    if (!in || !out) return false;
    libusb_device_handle* handle = nullptr;
    // A device the user may not open is kept: opening it says what to do.
    if (api.open(device, &handle) != 0) return true;
    // Only a return of 1 counts as held, so an error reading the kernel driver state keeps the
    // device.
    const bool held = api.kernel_driver_active(handle, 0) == 1;
    api.close(handle);
    return !held;
  }

  std::shared_ptr<Session> session_;
  std::vector<libusb_device*> devices_;
};

int RealInit(libusb_context** context) { return libusb_init(context); }

}  // namespace

const LibusbApi& RealLibusbApi() {
  // A function-local static is built once, even with concurrent first calls; the entries are
  // positional, so their order must match the members of LibusbApi.
  static const LibusbApi api = {
      RealInit,
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_ref_device,
      libusb_unref_device,
      libusb_get_device_descriptor,
      libusb_get_config_descriptor,
      libusb_free_config_descriptor,
      libusb_get_bus_number,
      libusb_get_device_address,
      libusb_open,
      libusb_close,
      libusb_get_configuration,
      libusb_set_configuration,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_reset_device,
      libusb_kernel_driver_active,
      libusb_alloc_transfer,
      libusb_free_transfer,
      libusb_submit_transfer,
      libusb_cancel_transfer,
      libusb_handle_events_timeout_completed,
      libusb_interrupt_event_handler,
  };
  return api;
}

std::unique_ptr<UsbioDeviceProvider> CreateLibusbDeviceProvider(const LibusbApi& api) {
  return std::make_unique<LibusbProvider>(api);
}

// Without a table, the provider runs on the real library.
std::unique_ptr<UsbioDeviceProvider> CreateLibusbDeviceProvider() { return CreateLibusbDeviceProvider(RealLibusbApi()); }
