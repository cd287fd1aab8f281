// The virtual Tarrow device: speaks the host link and serves the card from
// an image through the device emulator (see LUMIO_VIRTUAL_DEVICE).
#pragma once

#include "platform/usbio/usbio.h"
