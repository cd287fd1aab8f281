// Placeholder until the USB pipe layer lands: every transfer gives up.
#include "link/link.h"

int g_readEndpoint = 0x83;
uint32_t g_bytesTransferred = 0;
int g_readTimeouts = 0;
int g_writeTimeouts = 0;

int UsbOpen() { return 1; }
int UsbResetDevice() { return 0; }
int UsbRead(BYTE*) { return -1; }
int UsbWrite(const BYTE*, int) { return -1; }
void UsbClose() {}
void ResetUsbPipeState() {
  g_readEndpoint = 0x83;
  g_bytesTransferred = 0;
  g_readTimeouts = 0;
  g_writeTimeouts = 0;
}
