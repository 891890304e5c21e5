// The USB identity the controller program presents: one block of descriptors in code memory,
// laid out as the chip sends it through the setup data pointer.
#ifndef VOXALON_CONTROLLER_DESCRIPTORS_H
#define VOXALON_CONTROLLER_DESCRIPTORS_H

#include <stdint.h>

#include "usb.h"

// The host numbers its pipes in the order the interface lists these endpoints.
#define CONTROLLER_ENDPOINT_COUNT 5

struct ControllerConfiguration {
  struct UsbConfigurationDescriptor configuration;
  struct UsbInterfaceDescriptor interface;
  struct UsbEndpointDescriptor endpoints[CONTROLLER_ENDPOINT_COUNT];
};

// VOXALON_MANUFACTURER_UTF16 is the maker's name as a list of UTF-16 code units, one per
// character, and VOXALON_MANUFACTURER_UNITS their number (the build makes both from one
// setting). Lengths are counted, not taken from string literals: SDCC keeps a literal in the
// image even when only its size is used.
typedef USB_STRING_DESCRIPTOR(1) UsbLanguageString;
typedef USB_STRING_DESCRIPTOR(VOXALON_MANUFACTURER_UNITS) UsbManufacturerString;
typedef USB_STRING_DESCRIPTOR(11) UsbProductString;  // "Voxalon USB"

// Stored one after another; the two zero bytes end the walk through the strings.
struct ControllerDescriptors {
  struct UsbDeviceDescriptor device;
  struct ControllerConfiguration configuration;
  UsbLanguageString language;
  UsbManufacturerString manufacturer;
  UsbProductString product;
  uint8_t end[2];
};

// The block the standard-request handler serves from.
extern __code const struct ControllerDescriptors usbDescriptors;

#endif
