// The loader's USB descriptors: one block, in the order the requests walk it.
#ifndef VOXALON_LOADER_DESCRIPTORS_H
#define VOXALON_LOADER_DESCRIPTORS_H

#include <stdint.h>

#include "usb.h"

struct ConfigurationSet {
  struct UsbConfigurationDescriptor configuration;
  struct UsbInterfaceDescriptor interface0;
  struct UsbEndpointDescriptor endpoints[2];
};

struct DescriptorBlock {
  struct UsbDeviceDescriptor device;
  struct ConfigurationSet configurationSet;
  USB_STRING_DESCRIPTOR(1) string0;
  USB_STRING_DESCRIPTOR(12) string1;
  USB_STRING_DESCRIPTOR(13) string2;
  uint8_t endMarker[2];
};

// The block the standard-request handler serves from.
extern __code const struct DescriptorBlock usbDescriptors;

#endif
