// The loader's USB descriptors: one block, in the order the requests walk it.
#ifndef VOXALON_LOADER_DESCRIPTORS_H
#define VOXALON_LOADER_DESCRIPTORS_H

#include <stdint.h>

#define DESCRIPTOR_DEVICE 1
#define DESCRIPTOR_CONFIGURATION 2
#define DESCRIPTOR_STRING 3
#define DESCRIPTOR_INTERFACE 4
#define DESCRIPTOR_ENDPOINT 5

struct DeviceDescriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint16_t idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

struct ConfigurationDescriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};

struct InterfaceDescriptor {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
  uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};

struct EndpointDescriptor {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

struct ConfigurationSet {
  struct ConfigurationDescriptor configuration;
  struct InterfaceDescriptor interface0;
  struct EndpointDescriptor endpoints[2];
};

#define STRING_DESCRIPTOR(units) \
  struct {                       \
    uint8_t bLength, bDescriptorType; \
    uint16_t text[units];        \
  }

struct DescriptorBlock {
  struct DeviceDescriptor device;
  struct ConfigurationSet configurationSet;
  STRING_DESCRIPTOR(1) string0;
  STRING_DESCRIPTOR(12) string1;
  STRING_DESCRIPTOR(13) string2;
  uint8_t endMarker[2];
};

extern __code const struct DescriptorBlock descriptors;

#endif
