// The generic USB driver: presents the provider's devices as device
// interfaces, gives each CreateFileA its own handle that can be bound to one
// pipe, and answers the control codes over the device's back end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/device/virtual_device.h"
#include "platform/usbio/usbio.h"
#include "platform/win32/win32.h"

namespace {

// The class GUID that device-info lists are matched against; InterfaceClass returns it, and
// kInterfacePathFormat spells the same digits in lowercase text.
constexpr GUID kInterfaceClass = {0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};
// Two path shapes name the same device index: this one, and the interface shape that
// InterfacePaths hands out. DeviceIndexOfPath accepts both.
constexpr const char* kLegacyPathFormat = "\\\\.\\USBIO_Device%d";
constexpr const char* kInterfacePathFormat = "\\\\?\\usbio#device%d#{325ddf96-938c-11d3-9e34-0080c82727f4}";

// Control codes the driver answers; every other one is not supported.
constexpr DWORD kGetDescriptor = 0x80942006;
constexpr DWORD kSetConfiguration = 0x80942024;
constexpr DWORD kResetDevice = 0x80942054;
constexpr DWORD kGetDriverInfo = 0x8094206C;
constexpr DWORD kBindPipe = 0x80942078;
constexpr DWORD kUnbindPipe = 0x8094207C;

// SetConfiguration rejects any shorter input, though it reads only offsets 2 through 11.
constexpr DWORD kConfigRequestSize = 260;
// Driver info holds the interface version in bytes 0 and 1, low byte first; the remaining bytes
// are zero.
constexpr DWORD kDriverInfoSize = 12;
constexpr DWORD kDescriptorRequestSize = 8;
// GetDescriptor copies at most this many bytes of the device descriptor.
constexpr DWORD kDeviceDescriptorSize = 18;

constexpr uint32_t kErrRequestFailed = 0xE0000500;
constexpr uint32_t kErrInputTooSmall = 0xE0001001;
constexpr uint32_t kErrOutputTooSmall = 0xE0001002;
constexpr uint32_t kErrNotConfigured = 0xE0001006;
constexpr uint32_t kErrAlreadyBound = 0xE0001008;
constexpr uint32_t kErrNotBound = 0xE0001009;
constexpr uint32_t kErrNotSupported = 0xE000100B;
constexpr uint32_t kErrInvalidRecipient = 0xE000100D;
constexpr uint32_t kErrInvalidDirection = 0xE0001010;
constexpr uint32_t kErrOneInterfaceOnly = 0xE000101D;

// Guards g_interfaceVersion, which UsbioSetInterfaceVersion may change while handles are answering
// driver-info requests.
std::mutex g_versionMutex;
uint16_t g_interfaceVersion = USBIO_INTERFACE_VERSION;

uint16_t InterfaceVersion() {
  std::lock_guard<std::mutex> lock(g_versionMutex);
  return g_interfaceVersion;
}

// Reads little-endian regardless of host byte order or alignment; bytes 0x34 0x12 give 0x1234, and
// Le32 joins two halves, so bytes 01 02 03 04 give 0x04030201.
uint16_t Le16(const void* p, size_t offset) {
  const auto* b = static_cast<const uint8_t*>(p) + offset;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Le32(const void* p, size_t offset) { return Le16(p, offset) | (static_cast<uint32_t>(Le16(p, offset + 2)) << 16); }

// Index of a device path of ours, or -1.
int DeviceIndexOfPath(const char* path) {
  // The format's text up to %d is matched literally, the number is parsed, then the path is
  // printed back and compared whole, so only the canonical form passes. A path ending "Device7"
  // gives 7, while "Device07", "Device+7" or a trailing suffix print back differently and fail.
  // The comparison is case-sensitive, so the GUID part must be lowercase.
  for (const char* format : {kLegacyPathFormat, kInterfacePathFormat}) {
    const char* percent = std::strchr(format, '%');
    size_t prefix = static_cast<size_t>(percent - format);
    if (std::strncmp(path, format, prefix) != 0) continue;
    char* end = nullptr;
    long index = std::strtol(path + prefix, &end, 10);
    if (index < 0 || index > 0xFFFF || end == path + prefix) continue;
    char expected[128];
    std::snprintf(expected, sizeof expected, format, static_cast<int>(index));
    if (std::strcmp(expected, path) == 0) return static_cast<int>(index);
  }
  return -1;
}

class PipeHandle;

// One device opened through the provider, shared by all handles on it.
struct OpenDevice {
  explicit OpenDevice(std::shared_ptr<UsbioDevice> d) : device(std::move(d)) {}

  std::shared_ptr<UsbioDevice> device;
  std::mutex mutex;
  // Set by a successful SetConfiguration and cleared by Reset; Bind refuses while it is false.
  bool configured = false;
  std::map<const PipeHandle*, uint8_t> bindings;  // a pipe is bound to at most one handle

  // Returns the endpoint address bound to h, or -1 when h has no binding.
  int EndpointOf(const PipeHandle* h) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bindings.find(h);
    return it == bindings.end() ? -1 : it->second;
  }
};

// One per CreateFileA. Reads and writes go to the single endpoint this handle has bound, and
// control codes act on the shared OpenDevice.
class PipeHandle : public Win32DeviceHandle {
 public:
  explicit PipeHandle(std::shared_ptr<OpenDevice> device) : dev_(std::move(device)) {}
  // Unbind cancels the bound endpoint's transfers before dropping the binding; for a handle that
  // never bound, it just returns kErrNotBound.
  ~PipeHandle() override { Unbind(); }

  void Read(void* buffer, DWORD size, Win32Completion done) override {
    Transfer(true, static_cast<uint8_t*>(buffer), size, std::move(done));
  }
  void Write(const void* buffer, DWORD size, Win32Completion done) override {
    // The device only reads from the buffer of a write.
    Transfer(false, static_cast<uint8_t*>(const_cast<void*>(buffer)), size, std::move(done));
  }

  // Every control code is answered before done is called here, so the overlapped layer sees the
  // request already finished and returns its result at once.
  void IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, Win32Completion done) override {
    DWORD bytes = 0;
    uint32_t status = Control(code, in, inSize, out, outSize, &bytes);
    done(status, bytes);
  }

  // Only the bound endpoint's transfers are cancelled; an unbound handle cancels nothing.
  void Cancel() override {
    int endpoint = dev_->EndpointOf(this);
    if (endpoint >= 0) dev_->device->CancelTransfers(static_cast<uint8_t>(endpoint));
  }

 private:
  void Transfer(bool in, uint8_t* buffer, DWORD size, Win32Completion done) {
    int endpoint = dev_->EndpointOf(this);
    if (endpoint < 0) return done(kErrNotBound, 0);
    // Bit 0x80 of a USB endpoint address marks the IN direction. A read needs an endpoint such as
    // 0x81 and a write one such as 0x02; a mismatch fails without reaching the device.
    if (((endpoint & 0x80) != 0) != in) return done(kErrInvalidDirection, 0);
    dev_->device->SubmitTransfer(static_cast<uint8_t>(endpoint), buffer, size, std::move(done));
  }

  uint32_t Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes) {
    switch (code) {
      case kGetDriverInfo:
        if (outSize < kDriverInfoSize) return kErrOutputTooSmall;
        std::memset(out, 0, kDriverInfoSize);
        {
          uint16_t version = InterfaceVersion();
          static_cast<uint8_t*>(out)[0] = static_cast<uint8_t>(version);
          static_cast<uint8_t*>(out)[1] = static_cast<uint8_t>(version >> 8);
        }
        *bytes = kDriverInfoSize;
        return 0;
      case kGetDescriptor:
        return GetDescriptor(in, inSize, out, outSize, bytes);
      case kSetConfiguration:
        return SetConfiguration(in, inSize);
      case kResetDevice:
        return Reset();
      case kBindPipe:
        if (inSize < 1) return kErrInputTooSmall;
        return Bind(*static_cast<const uint8_t*>(in));
      case kUnbindPipe:
        return Unbind();
      default:
        return kErrNotSupported;
    }
  }

  uint32_t GetDescriptor(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes) {
    if (inSize < kDescriptorRequestSize) return kErrInputTooSmall;
    // A nonzero 32-bit value at offset 0 is rejected as an invalid recipient, and byte 4 selects
    // the descriptor type, where only 1 is served.
    if (Le32(in, 0) != 0) return kErrInvalidRecipient;
    // The back ends give the device descriptor only.
    if (static_cast<const uint8_t*>(in)[4] != 1) return kErrRequestFailed;
    uint8_t descriptor[kDeviceDescriptorSize];
    dev_->device->GetDeviceDescriptor(descriptor);
    // A short output buffer truncates instead of failing: with outSize 8, the first 8 bytes are
    // copied and bytes is 8.
    DWORD n = std::min(outSize, kDeviceDescriptorSize);
    std::memcpy(out, descriptor, n);
    *bytes = n;
    return 0;
  }

  uint32_t SetConfiguration(const void* in, DWORD inSize) {
    if (inSize < kConfigRequestSize) return kErrInputTooSmall;
    // Offsets 2, 4, 6, 8: number of interfaces, then interface, alternate setting, maximum transfer of entry 0.
    if (Le16(in, 2) != 1 || Le16(in, 4) != 0 || Le16(in, 6) != 0) return kErrOneInterfaceOnly;
    // The 32-bit value at offset 8 goes to the back end. Only a zero status marks the device
    // configured.
    uint32_t status = dev_->device->SetConfiguration(Le32(in, 8));
    if (status == 0) {
      std::lock_guard<std::mutex> lock(dev_->mutex);
      dev_->configured = true;
    }
    return status;
  }

  // A reset leaves the device unconfigured with no pipe bound.
  uint32_t Reset() {
    // Endpoints are collected and the bindings cleared under the lock, so new transfers find no
    // binding. Cancellation and the reset run after the lock is released.
    std::vector<uint8_t> endpoints;
    {
      std::lock_guard<std::mutex> lock(dev_->mutex);
      for (const auto& b : dev_->bindings) endpoints.push_back(b.second);
      dev_->bindings.clear();
      dev_->configured = false;
    }
    for (uint8_t endpoint : endpoints) dev_->device->CancelTransfers(endpoint);
    return dev_->device->ResetDevice();
  }

  // Under one lock, this refuses a device that is not configured, a handle that is already bound,
  // an endpoint another handle holds and an endpoint the back end lacks. Two handles therefore
  // cannot both bind the same endpoint.
  uint32_t Bind(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(dev_->mutex);
    if (!dev_->configured) return kErrNotConfigured;
    if (dev_->bindings.count(this)) return kErrAlreadyBound;
    for (const auto& b : dev_->bindings)
      if (b.second == endpoint) return kErrAlreadyBound;
    if (!dev_->device->HasEndpoint(endpoint)) return USBIO_ERR_PIPE_NOT_FOUND;
    dev_->bindings[this] = endpoint;
    return 0;
  }

  // Transfers are cancelled before the binding is erased.
  uint32_t Unbind() {
    int endpoint = dev_->EndpointOf(this);
    if (endpoint < 0) return kErrNotBound;
    dev_->device->CancelTransfers(static_cast<uint8_t>(endpoint));
    std::lock_guard<std::mutex> lock(dev_->mutex);
    dev_->bindings.erase(this);
    return 0;
  }

  std::shared_ptr<OpenDevice> dev_;
};

// Maps device paths to provider indices. open_ lets every handle on one index share a single
// OpenDevice.
class Driver : public Win32DeviceDriver {
 public:
  // Clearing open_ makes later Opens use the new provider. Devices already open stay alive through
  // the handles that hold them.
  void SetProvider(std::unique_ptr<UsbioDeviceProvider> provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    provider_ = std::move(provider);
    open_.clear();
  }

  GUID InterfaceClass() override { return kInterfaceClass; }

  std::vector<std::string> InterfacePaths() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    int count = provider_ ? provider_->Count() : 0;
    for (int i = 0; i < count; ++i) {
      char path[128];
      std::snprintf(path, sizeof path, kInterfacePathFormat, i);
      paths.push_back(path);
    }
    return paths;
  }

  std::unique_ptr<Win32DeviceHandle> Open(const char* path, DWORD* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int index = DeviceIndexOfPath(path);
    if (index < 0 || !provider_ || index >= provider_->Count()) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // A device that is still open is shared, so a second CreateFileA on the same path sees the
    // same configuration and bindings. Once the entry has expired, the device is opened again from
    // the provider; entries are replaced, never erased.
    std::shared_ptr<OpenDevice> device = open_[index].lock();
    if (!device) {
      std::shared_ptr<UsbioDevice> opened = provider_->Open(index);
      if (!opened) {
        *error = ERROR_GEN_FAILURE;
        return nullptr;
      }
      device = std::make_shared<OpenDevice>(std::move(opened));
      open_[index] = device;
    }
    return std::make_unique<PipeHandle>(std::move(device));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<UsbioDeviceProvider> provider_;
  std::map<int, std::weak_ptr<OpenDevice>> open_;
};

std::mutex g_installMutex;
std::shared_ptr<Driver> g_installed;

// A non-empty value of the environment variable selects the virtual-device provider for that
// directory; an empty or unset value selects the libusb back end.
std::unique_ptr<UsbioDeviceProvider> DefaultProvider() {
  const char* dir = std::getenv("LUMIO_VIRTUAL_DEVICE");
  if (dir && *dir) return CreateVirtualDeviceProvider(dir);
  return CreateLibusbDeviceProvider();
}

// One Driver object is reused across calls, so a new provider goes into the driver that is already
// registered. Callers hold g_installMutex.
void Install(std::unique_ptr<UsbioDeviceProvider> provider) {
  if (!g_installed) g_installed = std::make_shared<Driver>();
  g_installed->SetProvider(std::move(provider));
  Win32SetDeviceDriver(g_installed);
}

}  // namespace

void UsbioInstallDriver() {
  std::lock_guard<std::mutex> lock(g_installMutex);
  Install(DefaultProvider());
}

void UsbioSetDeviceProvider(std::unique_ptr<UsbioDeviceProvider> provider) {
  std::lock_guard<std::mutex> lock(g_installMutex);
  Install(std::move(provider));
}

// Affects driver-info requests answered after this call.
void UsbioSetInterfaceVersion(uint16_t version) {
  std::lock_guard<std::mutex> lock(g_versionMutex);
  g_interfaceVersion = version;
}
