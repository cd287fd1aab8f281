// Placeholder until the driver stand-in lands.
#include "platform/usbio/usbio.h"
