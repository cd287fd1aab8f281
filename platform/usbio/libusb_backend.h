// The libusb-1.0 back end of the USB driver: every libusb call it makes goes
// through one table, so that tests can stand in for the USB bus.
#pragma once

#include <libusb-1.0/libusb.h>

#include <memory>

#include "platform/usbio/usbio.h"

struct LibusbApi {
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unrefDevices);
  libusb_device* (*ref_device)(libusb_device* device);
  void (*unref_device)(libusb_device* device);
  int (*get_device_descriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
  int (*get_config_descriptor)(libusb_device* device, uint8_t index, libusb_config_descriptor** config);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  uint8_t (*get_bus_number)(libusb_device* device);
  uint8_t (*get_device_address)(libusb_device* device);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*get_configuration)(libusb_device_handle* handle, int* configuration);
  int (*set_configuration)(libusb_device_handle* handle, int configuration);
  int (*claim_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*release_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*reset_device)(libusb_device_handle* handle);
  // 1 when a kernel driver holds the interface, 0 when none, else an error.
  int (*kernel_driver_active)(libusb_device_handle* handle, int interfaceNumber);
  libusb_transfer* (*alloc_transfer)(int isoPackets);
  void (*free_transfer)(libusb_transfer* transfer);
  int (*submit_transfer)(libusb_transfer* transfer);
  int (*cancel_transfer)(libusb_transfer* transfer);
  // Runs completions on the back end's event thread.
  int (*handle_events_timeout_completed)(libusb_context* context, timeval* timeout, int* completed);
  void (*interrupt_event_handler)(libusb_context* context);
};

// The table of the real library.
const LibusbApi& RealLibusbApi();

std::unique_ptr<UsbioDeviceProvider> CreateLibusbDeviceProvider(const LibusbApi& api);
