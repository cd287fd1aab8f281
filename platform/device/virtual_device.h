// The virtual Tarrow device: speaks the host link and serves the card from
// an image through the device emulator (see LUMIO_VIRTUAL_DEVICE).
#pragma once

#include "platform/usbio/usbio.h"

#include <memory>

// The devices of the virtual Tarrow device in folder dir (card image dir/card.ps2,
// device memory dir/codes.bin); the driver stand-in uses it when
// LUMIO_VIRTUAL_DEVICE is set.
std::unique_ptr<UsbioDeviceProvider> CreateVirtualDeviceProvider(const char* dir);
