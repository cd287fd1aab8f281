// The generic USB driver's requests and records, and CUsbDevice, a class over
// one opened device instance of that driver.
#pragma once

#include <cstdint>

#include "platform/win32/win32.h"

// The driver's device-interface class.
constexpr GUID USB_DRIVER_INTERFACE_CLASS = {0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};

// Control codes of the driver (device type 0x8094).
constexpr DWORD USB_CTL_GET_DESCRIPTOR = 0x80942006;
constexpr DWORD USB_CTL_SET_DESCRIPTOR = 0x80942009;
constexpr DWORD USB_CTL_SET_FEATURE = 0x8094200C;
constexpr DWORD USB_CTL_CLEAR_FEATURE = 0x80942010;
constexpr DWORD USB_CTL_GET_STATUS = 0x80942014;
constexpr DWORD USB_CTL_GET_CONFIGURATION = 0x80942018;
constexpr DWORD USB_CTL_GET_INTERFACE = 0x8094201C;
constexpr DWORD USB_CTL_STORE_CONFIG_DESCRIPTOR = 0x80942020;
constexpr DWORD USB_CTL_SET_CONFIGURATION = 0x80942024;
constexpr DWORD USB_CTL_UNCONFIGURE_DEVICE = 0x80942028;
constexpr DWORD USB_CTL_SET_INTERFACE = 0x8094202C;
constexpr DWORD USB_CTL_CLASS_OR_VENDOR_IN = 0x80942032;
constexpr DWORD USB_CTL_CLASS_OR_VENDOR_OUT = 0x80942035;
constexpr DWORD USB_CTL_GET_DEVICE_PARAMETERS = 0x8094203C;
constexpr DWORD USB_CTL_SET_DEVICE_PARAMETERS = 0x80942040;
constexpr DWORD USB_CTL_GET_CONFIGURATION_INFO = 0x80942050;
constexpr DWORD USB_CTL_RESET_DEVICE = 0x80942054;
constexpr DWORD USB_CTL_QUERY_DWORD = 0x80942058;
constexpr DWORD USB_CTL_SET_POWER_STATE = 0x8094205C;
constexpr DWORD USB_CTL_GET_POWER_STATE = 0x80942060;
constexpr DWORD USB_CTL_GET_DRIVER_INFO = 0x8094206C;
constexpr DWORD USB_CTL_COMMAND_NO_DATA = 0x80942070;
constexpr DWORD USB_CTL_BIND_PIPE = 0x80942078;
constexpr DWORD USB_CTL_UNBIND_PIPE = 0x8094207C;

// The fixed part of the device-interface detail record in a 32-bit process,
// which the device-setup library expects in its size field.
constexpr DWORD USB_DETAIL_HEADER_SIZE = 5;

// The interface version the class requires of the driver.
constexpr WORD USB_DRIVER_API_VERSION = 0x0141;

// Result codes of the class (0 is success; platform and driver codes pass through).
constexpr DWORD USB_ERR_NO_MEMORY = 0xE0000100;
constexpr DWORD USB_ERR_DEVICE_NOT_FOUND = 0xE0001100;
constexpr DWORD USB_ERR_DEVICE_NOT_OPEN = 0xE0001102;
constexpr DWORD USB_ERR_NO_SUCH_INSTANCE = 0xE0001104;
constexpr DWORD USB_ERR_INVALID_PARAMETER = 0xE0001105;
constexpr DWORD USB_ERR_VERSION_MISMATCH = 0xE000101C;

#pragma pack(push, 1)
// One interface of a configuration request.
struct UsbInterfaceSetting {
  uint16_t interfaceIndex;          // 0
  uint16_t alternateSettingIndex;   // 2
  uint32_t maximumTransferSize;     // 4
};

struct UsbConfigRequest {
  uint16_t configurationIndex;         // 0
  uint16_t numberOfInterfaces;         // 2
  UsbInterfaceSetting interfaces[32];  // 4
};

struct UsbDriverInfo {
  uint16_t apiVersion;  // 0
  BYTE reserved[10];    // 2
};

struct UsbDescriptorRequest {
  uint32_t recipient;    // 0: 0 = the device
  uint8_t type;          // 4: 1 device, 2 configuration, 3 string
  uint8_t index;         // 5
  uint16_t languageId;   // 6
};

struct UsbFeatureRequest {
  uint32_t recipient;        // 0
  uint16_t featureSelector;  // 4
  uint16_t index;            // 6
};

struct UsbStatusRequest {
  uint32_t recipient;  // 0
  uint16_t index;      // 4
};

struct UsbClassOrVendorRequest {
  uint32_t flags;          // 0
  uint32_t type;           // 4: class or vendor
  uint32_t recipient;      // 8
  uint8_t typeReserved;    // 12
  uint8_t request;         // 13
  uint16_t value;          // 14
  uint16_t index;          // 16
};

struct UsbDeviceParameters {
  uint32_t options;         // 0
  uint32_t requestTimeout;  // 4
};

struct UsbConfigurationInfo {
  BYTE data[776];
};
#pragma pack(pop)

static_assert(sizeof(UsbInterfaceSetting) == 8);
static_assert(sizeof(UsbConfigRequest) == 260);
static_assert(sizeof(UsbDriverInfo) == 12);
static_assert(sizeof(UsbDescriptorRequest) == 8);
static_assert(sizeof(UsbFeatureRequest) == 8);
static_assert(sizeof(UsbStatusRequest) == 6);
static_assert(sizeof(UsbClassOrVendorRequest) == 18);
static_assert(sizeof(UsbDeviceParameters) == 8);
static_assert(sizeof(UsbConfigurationInfo) == 776);

// The configuration the link uses: interface 0, alternate setting 0, at most
// maximumTransferSize bytes per transfer.
UsbConfigRequest MakeUsbConfigRequest(uint32_t maximumTransferSize);

class CUsbDevice {
 public:
  CUsbDevice();
  virtual ~CUsbDevice();
  CUsbDevice(const CUsbDevice&) = delete;
  CUsbDevice& operator=(const CUsbDevice&) = delete;

  // A list of the present interfaces of interfaceClass; null when none can be made.
  static HDEVINFO CreateDeviceList(const GUID* interfaceClass);
  static void DestroyDeviceList(HDEVINFO list);

  DWORD Open(int index, HDEVINFO list, const GUID* interfaceClass);
  void Close();
  const char* GetDevicePathName() const;

  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);

  DWORD GetDriverInfo(UsbDriverInfo* out);
  DWORD GetDescriptor(void* buf, DWORD* size, DWORD recipient, uint8_t type, uint8_t index, uint16_t language);
  DWORD GetDeviceDescriptor(BYTE descriptor[18]);
  DWORD GetConfigurationDescriptor(void* buf, DWORD* size, uint8_t index);
  DWORD GetStringDescriptor(void* buf, DWORD* size, uint8_t index, uint16_t language);
  DWORD SetDescriptor(void* buf, DWORD* size, DWORD recipient, uint8_t type, uint8_t index, uint16_t language);
  DWORD SetFeature(DWORD recipient, uint16_t featureSelector, uint16_t index);
  DWORD ClearFeature(DWORD recipient, uint16_t featureSelector, uint16_t index);
  DWORD GetStatus(uint16_t* status, DWORD recipient, uint16_t index);
  DWORD GetConfiguration(uint8_t* configurationValue);
  DWORD GetInterface(uint8_t* alternateSetting, uint16_t interfaceIndex);
  DWORD StoreConfigDescriptor(const void* configDescriptor);
  DWORD SetConfiguration(const UsbConfigRequest* request);
  DWORD UnconfigureDevice();
  DWORD SetInterface(const UsbInterfaceSetting* setting);
  DWORD ClassOrVendorInRequest(void* buf, DWORD* size, const UsbClassOrVendorRequest* request);
  DWORD ClassOrVendorOutRequest(void* buf, DWORD* size, const UsbClassOrVendorRequest* request);
  DWORD GetDeviceParameters(UsbDeviceParameters* parameters);
  DWORD SetDeviceParameters(const UsbDeviceParameters* parameters);
  DWORD GetConfigurationInfo(UsbConfigurationInfo* info);
  DWORD ResetDevice();
  DWORD DriverQueryDword(DWORD* value);
  DWORD SetPowerState(DWORD state);
  DWORD GetPowerState(DWORD* state);
  DWORD DriverCommandNoData();
  DWORD CancelIo();

  // "Error code 0x%08X: <text>" in buf, cut to len characters.
  static char* ErrorText(char* buf, int len, DWORD code);

 protected:
  HANDLE m_hDevice;
  OVERLAPPED m_overlapped;
  CRITICAL_SECTION m_lock;
  SP_DEVICE_INTERFACE_DETAIL_DATA_A* m_pInterfaceDetail;
};
