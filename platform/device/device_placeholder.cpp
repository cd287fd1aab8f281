// Placeholder until the virtual device lands.
#include "platform/device/virtual_device.h"
