// Placeholder until the virtual device lands.
#include "platform/device/virtual_device.h"

std::unique_ptr<UsbioDeviceProvider> CreateVirtualDeviceProvider(const char*) { return nullptr; }
