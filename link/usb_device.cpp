// CUsbDevice: one opened device instance of the generic USB driver.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/usb_device.h"

namespace {

// One row of the lookup ErrorText does: a result code and the text printed after it.
struct ErrorTextRow {
  DWORD code;
  const char* text;
};

// ErrorText searches these rows front to back and the first row whose code equals the one asked
// for wins; a code found in no row gets a generic text instead.
constexpr ErrorTextRow kErrorTable[] = {
    {0x00000000, "No error."},
    {0xE0000001, "HC Error: Wrong CRC."},
    {0xE0000002, "HC Error: Wrong bitstuffing."},
    {0xE0000003, "HC Error: Data toggle mismatch."},
    {0xE0000004, "HC Error: stall PID."},
    {0xE0000005, "HC Error: Device not responding."},
    {0xE0000006, "HC Error: PID check failed."},
    {0xE0000007, "HC Error: Unexpected PID."},
    {0xE0000008, "HC Error: Data Overrun."},
    {0xE0000009, "HC Error: Data Underrun."},
    {0xE000000A, "HC Error: Reserved1."},
    {0xE000000B, "HC Error: Reserved2."},
    {0xE000000C, "HC Error: Buffer Overrun."},
    {0xE000000D, "HC Error: Buffer Underrun."},
    {0xE000000F, "HC Error: Not accessed."},
    {0xE0000010, "HC Error: FIFO error."},
    {0xE0000030, "USBD Error: Endpoint halted."},
    {0xE0000100, "USBD Error: No System Memory."},
    {0xE0000200, "USBD Error: Invalid URB function."},
    {0xE0000300, "USBD Error: Invalid parameter."},
    {0xE0000400, "USBD Error: Error: BUSY."},
    {0xE0000500, "USBD Error: Request failed."},
    {0xE0000600, "USBD Error: Invalid pipe handle."},
    {0xE0000700, "USBD Error: No bandwidth available."},
    {0xE0000800, "USBD Error: Internal HC error."},
    {0xE0000900, "USBD Error: Error: short transfer."},
    {0xE0000A00, "USBD Error: Bad start frame."},
    {0xE0000B00, "USBD Error: Isochronous request failed."},
    {0xE0000C00, "USBD Error: Frame control owned."},
    {0xE0000D00, "USBD Error: Frame control not owned."},
    {0xE0010000, "USBD Error: cancelled."},
    {0xE0020000, "USBD Error: cancelling."},
    {0xE0001000, "Operation failed."},
    {0xE0001001, "Input buffer too small."},
    {0xE0001002, "Output buffer too small."},
    {0xE0001003, "Out of memory."},
    {0xE0001004, "There are pending requests. Use Abort first."},
    {0xE0001005, "USB device is already configured."},
    {0xE0001006, "USB device is not configured."},
    {0xE0001007, "There are open pipes. Use Unbind/Close first."},
    {0xE0001008, "Pipe is already bound."},
    {0xE0001009, "Handle is not bound to a pipe."},
    {0xE000100A, "Device is removed."},
    {0xE000100B, "Control code is not supported."},
    {0xE000100C, "Request timeout interval has expired."},
    {0xE000100D, "Invalid recipient."},
    {0xE000100E, "Invalid pipe type. Use IOCTRL for control pipe."},
    {0xE000100F, "Invalid I/O control code."},
    {0xE0001010, "Invalid direction of I/O operation."},
    {0xE0001011, "Too much ISO packets. Adjust registry parameter."},
    {0xE0001012, "Request pool empty."},
    {0xE0001013, "Pipe not found."},
    {0xE0001014, "Invalid ISO packet. Offset + Length > Buffer Size!"},
    {0xE0001015, "Out of address space."},
    {0xE0001016, "Interface not found."},
    {0xE0001017, "Invalid device state (stopped or power down)."},
    {0xE0001018, "Invalid parameter."},
    {0xE000101A, "Power state not allowed. Set to D0 first."},
    {0xE000101B, "Requests cancelled while device goes power down."},
    {0xE000101C, "API Version does not match."},
    {0xE000101D, "Set configuration failed. Configure one interface only."},
    {0xE0001100, "Device not found."},
    {0xE0001102, "Device not open."},
    {0xE0001104, "No such device instance."},
    {0xE0001105, "An invalid parameter was passed."},
};

}  // namespace

// Zeroing the whole record leaves configurationIndex 0, and interface 0 with alternate setting 0
// in the first slot. With numberOfInterfaces set to 1, only that first of the 32 slots is meant,
// so the other slots stay zero.
UsbConfigRequest MakeUsbConfigRequest(uint32_t maximumTransferSize) {
  UsbConfigRequest request;
  std::memset(&request, 0, sizeof request);
  request.numberOfInterfaces = 1;
  request.interfaces[0].maximumTransferSize = maximumTransferSize;
  return request;
}

// The device handle and the event of m_overlapped stay null until Open. Only the critical section
// is set up here, and only the destructor deletes it, so it lives exactly as long as the object.
CUsbDevice::CUsbDevice() : m_hDevice(nullptr), m_pInterfaceDetail(nullptr) {
  std::memset(&m_overlapped, 0, sizeof m_overlapped);
  InitializeCriticalSection(&m_lock);
}

// Close runs first so the handles and the detail record are released while the lock still exists.
CUsbDevice::~CUsbDevice() {
  Close();
  DeleteCriticalSection(&m_lock);
}

// The platform's INVALID_HANDLE_VALUE is turned into null so callers test for null, which
// DestroyDeviceList and Open both treat as no list.
HDEVINFO CUsbDevice::CreateDeviceList(const GUID* interfaceClass) {
  HDEVINFO list =
      SetupDiGetClassDevsA(interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
  return list == INVALID_HANDLE_VALUE ? nullptr : list;
}

void CUsbDevice::DestroyDeviceList(HDEVINFO list) {
  if (list) SetupDiDestroyDeviceInfoList(list);
}

// Open on an object that is already open returns success without looking at its arguments. With no
// list, index picks a numbered legacy device name, for example index 2 gives a name ending in
// "Device2". With a list, index picks the index-th present interface of interfaceClass, and
// running past the last one gives USB_ERR_NO_SUCH_INSTANCE. Once the handle exists, any later
// failure calls Close, including a driver whose API version differs from USB_DRIVER_API_VERSION.
DWORD CUsbDevice::Open(int index, HDEVINFO list, const GUID* interfaceClass) {
  if (m_hDevice) return 0;
  char legacyPath[64];
  const char* path;
  if (!list) {
    std::snprintf(legacyPath, sizeof legacyPath, "\\\\.\\USBIO_Device%d", index);
    path = legacyPath;
  } else {
    if (!interfaceClass) return USB_ERR_INVALID_PARAMETER;
    // A detail record from an earlier call is freed before a new one is fetched.
    std::free(m_pInterfaceDetail);
    m_pInterfaceDetail = nullptr;
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, interfaceClass, static_cast<DWORD>(index), &data)) {
      DWORD error = GetLastError();
      return error == ERROR_NO_MORE_ITEMS ? USB_ERR_NO_SUCH_INSTANCE : error;
    }
    DWORD size = 0;
    // This first call passes no buffer and is only there to learn, in size, how many bytes the
    // detail record needs.
    SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &size, nullptr);
    m_pInterfaceDetail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
    if (!m_pInterfaceDetail) return USB_ERR_NO_MEMORY;
    std::memset(m_pInterfaceDetail, 0, size);
    // cbSize must hold the record's fixed header size, not the size of the whole allocation, or
    // the second call rejects the record.
    m_pInterfaceDetail->cbSize = USB_DETAIL_HEADER_SIZE;
    if (!SetupDiGetDeviceInterfaceDetailA(list, &data, m_pInterfaceDetail, size, &size, nullptr)) return GetLastError();
    // path points into m_pInterfaceDetail, so the record must stay allocated until CreateFileA has
    // used it; GetDevicePathName reads it later too.
    path = m_pInterfaceDetail->DevicePath;
  }
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return USB_ERR_DEVICE_NOT_FOUND;
  m_hDevice = h;
  // An auto-reset event for m_overlapped, which IoControl uses for every request of this object.
  m_overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_overlapped.hEvent) {
    Close();
    return USB_ERR_NO_MEMORY;
  }
  UsbDriverInfo info{};
  DWORD result = GetDriverInfo(&info);
  if (result == 0 && info.apiVersion != USB_DRIVER_API_VERSION) result = USB_ERR_VERSION_MISMATCH;
  if (result != 0) Close();
  return result;
}

// Each step checks for null and then resets the member, so calling Close twice, or on an object
// never opened, does nothing further.
void CUsbDevice::Close() {
  if (m_hDevice) {
    CloseHandle(m_hDevice);
    m_hDevice = nullptr;
  }
  if (m_overlapped.hEvent) {
    CloseHandle(m_overlapped.hEvent);
    m_overlapped.hEvent = nullptr;
  }
  std::free(m_pInterfaceDetail);
  m_pInterfaceDetail = nullptr;
}

// Null when the device was opened through the legacy name, since only the list path allocates the
// detail record.
const char* CUsbDevice::GetDevicePathName() const {
  return m_pInterfaceDetail ? m_pInterfaceDetail->DevicePath : nullptr;
}

// Every request of the object shares m_overlapped and its one event, so the critical section lets
// only one request run at a time. A pending request is waited for until it ends. The result is 0
// on success or the platform error code, and bytesReturned gets the byte count on both paths.
DWORD CUsbDevice::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* bytesReturned) {
  if (!m_hDevice) return USB_ERR_DEVICE_NOT_OPEN;
  EnterCriticalSection(&m_lock);
  DWORD bytes = 0;
  DWORD result = 0;
  if (!DeviceIoControl(m_hDevice, code, in, inSize, out, outSize, &bytes, &m_overlapped)) {
    result = GetLastError();
    if (result == ERROR_IO_PENDING) result = GetOverlappedResult(m_hDevice, &m_overlapped, &bytes, TRUE) ? 0 : GetLastError();
  }
  LeaveCriticalSection(&m_lock);
  if (bytesReturned) *bytesReturned = bytes;
  return result;
}

DWORD CUsbDevice::GetDriverInfo(UsbDriverInfo* out) {
  return IoControl(USB_CTL_GET_DRIVER_INFO, nullptr, 0, out, sizeof *out, nullptr);
}

// size is both in and out: it gives the buffer's capacity and comes back as the number of bytes
// the driver returned.
DWORD CUsbDevice::GetDescriptor(void* buf, DWORD* size, DWORD recipient, uint8_t type, uint8_t index,
                                uint16_t language) {
  UsbDescriptorRequest request{recipient, type, index, language};
  return IoControl(USB_CTL_GET_DESCRIPTOR, &request, sizeof request, buf, *size, size);
}

// The fixed 18-byte device descriptor, asked for with recipient 0 and type 1 as the request
// record's own field notes list them.
DWORD CUsbDevice::GetDeviceDescriptor(BYTE descriptor[18]) {
  DWORD size = 18;
  return GetDescriptor(descriptor, &size, 0, 1, 0, 0);
}

DWORD CUsbDevice::GetConfigurationDescriptor(void* buf, DWORD* size, uint8_t index) {
  return GetDescriptor(buf, size, 0, 2, index, 0);
}

DWORD CUsbDevice::GetStringDescriptor(void* buf, DWORD* size, uint8_t index, uint16_t language) {
  return GetDescriptor(buf, size, 0, 3, index, language);
}

DWORD CUsbDevice::SetDescriptor(void* buf, DWORD* size, DWORD recipient, uint8_t type, uint8_t index,
                                uint16_t language) {
  UsbDescriptorRequest request{recipient, type, index, language};
  return IoControl(USB_CTL_SET_DESCRIPTOR, &request, sizeof request, buf, *size, size);
}

DWORD CUsbDevice::SetFeature(DWORD recipient, uint16_t featureSelector, uint16_t index) {
  UsbFeatureRequest request{recipient, featureSelector, index};
  return IoControl(USB_CTL_SET_FEATURE, &request, sizeof request, nullptr, 0, nullptr);
}

DWORD CUsbDevice::ClearFeature(DWORD recipient, uint16_t featureSelector, uint16_t index) {
  UsbFeatureRequest request{recipient, featureSelector, index};
  return IoControl(USB_CTL_CLEAR_FEATURE, &request, sizeof request, nullptr, 0, nullptr);
}

DWORD CUsbDevice::GetStatus(uint16_t* status, DWORD recipient, uint16_t index) {
  UsbStatusRequest request{recipient, index};
  return IoControl(USB_CTL_GET_STATUS, &request, sizeof request, status, sizeof *status, nullptr);
}

DWORD CUsbDevice::GetConfiguration(uint8_t* configurationValue) {
  return IoControl(USB_CTL_GET_CONFIGURATION, nullptr, 0, configurationValue, 1, nullptr);
}

DWORD CUsbDevice::GetInterface(uint8_t* alternateSetting, uint16_t interfaceIndex) {
  return IoControl(USB_CTL_GET_INTERFACE, &interfaceIndex, sizeof interfaceIndex, alternateSetting, 1, nullptr);
}

// Example: bytes 0x20 and 0x00 at offsets 2 and 3 give a length of 32, and exactly 32 bytes are
// handed to the driver, so the buffer must hold the whole descriptor it claims to be.
DWORD CUsbDevice::StoreConfigDescriptor(const void* configDescriptor) {
  // The descriptor's total length is its own u16 at offset 2.
  const BYTE* d = static_cast<const BYTE*>(configDescriptor);
  DWORD length = static_cast<DWORD>(d[2] | (d[3] << 8));
  return IoControl(USB_CTL_STORE_CONFIG_DESCRIPTOR, configDescriptor, length, nullptr, 0, nullptr);
}

DWORD CUsbDevice::SetConfiguration(const UsbConfigRequest* request) {
  return IoControl(USB_CTL_SET_CONFIGURATION, request, sizeof *request, nullptr, 0, nullptr);
}

DWORD CUsbDevice::UnconfigureDevice() { return IoControl(USB_CTL_UNCONFIGURE_DEVICE, nullptr, 0, nullptr, 0, nullptr); }

DWORD CUsbDevice::SetInterface(const UsbInterfaceSetting* setting) {
  return IoControl(USB_CTL_SET_INTERFACE, setting, sizeof *setting, nullptr, 0, nullptr);
}

DWORD CUsbDevice::ClassOrVendorInRequest(void* buf, DWORD* size, const UsbClassOrVendorRequest* request) {
  return IoControl(USB_CTL_CLASS_OR_VENDOR_IN, request, sizeof *request, buf, *size, size);
}

DWORD CUsbDevice::ClassOrVendorOutRequest(void* buf, DWORD* size, const UsbClassOrVendorRequest* request) {
  return IoControl(USB_CTL_CLASS_OR_VENDOR_OUT, request, sizeof *request, buf, *size, size);
}

// Zeroing first means any field the driver does not fill reads as 0.
DWORD CUsbDevice::GetDeviceParameters(UsbDeviceParameters* parameters) {
  std::memset(parameters, 0, sizeof *parameters);
  return IoControl(USB_CTL_GET_DEVICE_PARAMETERS, nullptr, 0, parameters, sizeof *parameters, nullptr);
}

DWORD CUsbDevice::SetDeviceParameters(const UsbDeviceParameters* parameters) {
  return IoControl(USB_CTL_SET_DEVICE_PARAMETERS, parameters, sizeof *parameters, nullptr, 0, nullptr);
}

DWORD CUsbDevice::GetConfigurationInfo(UsbConfigurationInfo* info) {
  std::memset(info, 0, sizeof *info);
  return IoControl(USB_CTL_GET_CONFIGURATION_INFO, nullptr, 0, info, sizeof *info, nullptr);
}

DWORD CUsbDevice::ResetDevice() { return IoControl(USB_CTL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr); }

// *value is written on every path, even when the request fails, unlike GetPowerState.
DWORD CUsbDevice::DriverQueryDword(DWORD* value) {
  DWORD v = 0;
  DWORD result = IoControl(USB_CTL_QUERY_DWORD, nullptr, 0, &v, sizeof v, nullptr);
  *value = v;
  return result;
}

DWORD CUsbDevice::SetPowerState(DWORD state) {
  return IoControl(USB_CTL_SET_POWER_STATE, &state, sizeof state, nullptr, 0, nullptr);
}

// *state is written only on success, so a caller's earlier value survives a failed request.
DWORD CUsbDevice::GetPowerState(DWORD* state) {
  DWORD v = 0;
  DWORD result = IoControl(USB_CTL_GET_POWER_STATE, nullptr, 0, &v, sizeof v, nullptr);
  if (result == 0) *state = v;
  return result;
}

DWORD CUsbDevice::DriverCommandNoData() { return IoControl(USB_CTL_COMMAND_NO_DATA, nullptr, 0, nullptr, 0, nullptr); }

// The :: prefix calls the platform's CancelIo on the handle rather than this member again.
DWORD CUsbDevice::CancelIo() {
  if (!m_hDevice) return USB_ERR_DEVICE_NOT_OPEN;
  return ::CancelIo(m_hDevice) ? 0 : GetLastError();
}

// A code missing from the table gets the generic text. Example: code 5 with len 16 gives the 15
// characters "Error code 0x00" plus the terminator, because snprintf cuts its output to len - 1
// characters.
char* CUsbDevice::ErrorText(char* buf, int len, DWORD code) {
  // A negative length is no room at all.
  if (!buf || len <= 0) return buf;
  const char* text = "Windows system error code.";
  for (const ErrorTextRow& row : kErrorTable) {
    if (row.code == code) {
      text = row.text;
      break;
    }
  }
  std::snprintf(buf, static_cast<size_t>(len), "Error code 0x%08X: %s", code, text);
  buf[len - 1] = 0;
  return buf;
}
