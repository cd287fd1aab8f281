// The device-setup library: lists of the installed driver's device interfaces.
#include <cstddef>
#include <cstring>

#include "platform/win32/win32.h"

namespace {

// The cbSize fields callers pass must equal these sizes exactly.
constexpr DWORD kInterfaceDataSize = sizeof(SP_DEVICE_INTERFACE_DATA);
constexpr DWORD kDetailHeaderSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);

// A snapshot of the interfaces present when the list was made.
struct DeviceInfoList : Win32Object {
  GUID interfaceClass{};
  std::vector<std::string> paths;
};

DeviceInfoList* Lookup(HDEVINFO list) {
  if (!list || list == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<DeviceInfoList*>(static_cast<Win32Object*>(list));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char*, void*, DWORD flags) {
  // A null class GUID is allowed only together with DIGCF_ALLCLASSES.
  if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* list = new DeviceInfoList;
  std::shared_ptr<Win32DeviceDriver> driver = Win32InstalledDeviceDriver();
  // A list is returned even when empty. Paths are collected only for interface queries whose class
  // matches, or for all classes.
  if (driver && (flags & DIGCF_DEVICEINTERFACE)) {
    list->interfaceClass = driver->InterfaceClass();
    if ((flags & DIGCF_ALLCLASSES) || *classGuid == list->interfaceClass) list->paths = driver->InterfacePaths();
  }
  return Win32RegisterObject(list);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO list, void*, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  DeviceInfoList* l = Lookup(list);
  if (!l) return Fail(ERROR_INVALID_HANDLE);
  if (!interfaceClass) return Fail(ERROR_INVALID_PARAMETER);
  if (!data || data->cbSize != kInterfaceDataSize) return Fail(ERROR_INVALID_USER_BUFFER);
  // Reserved keeps the path index for the detail call. A mismatched class or an index past the end
  // gives ERROR_NO_MORE_ITEMS, which ends the caller's enumeration loop.
  if (!(*interfaceClass == l->interfaceClass) || index >= l->paths.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = l->interfaceClass;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void*) {
  DeviceInfoList* l = Lookup(list);
  if (!l) return Fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != kInterfaceDataSize || data->Reserved >= l->paths.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const std::string& path = l->paths[data->Reserved];
  // The header up to DevicePath, plus the path, plus its terminating zero; if DevicePath sat at
  // offset 4, a 50-character path would need 55 bytes.
  DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (requiredSize) *requiredSize = need;
  // A null detail with size 0 is the size query: the required size is stored and the call fails
  // with ERROR_INSUFFICIENT_BUFFER.
  if (!detail) return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  if (detail->cbSize != kDetailHeaderSize) return Fail(ERROR_INVALID_USER_BUFFER);
  if (detailSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The path runs past the declared one-character array, into the caller's allocation.
  std::memcpy(reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath), path.c_str(),
              path.size() + 1);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list) {
  if (!Lookup(list)) return Fail(ERROR_INVALID_HANDLE);
  // CloseHandle unregisters and deletes the list.
  return CloseHandle(list);
}
