// The USB identity the controller program presents: one block of descriptors in code memory,
// laid out as the chip sends it through the setup data pointer.
#ifndef VOXALON_CONTROLLER_DESCRIPTORS_H
#define VOXALON_CONTROLLER_DESCRIPTORS_H

#include <stdint.h>

#define USB_DESCRIPTOR_DEVICE 1
#define USB_DESCRIPTOR_CONFIGURATION 2
#define USB_DESCRIPTOR_STRING 3
#define USB_DESCRIPTOR_INTERFACE 4
#define USB_DESCRIPTOR_ENDPOINT 5

struct UsbDeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct UsbConfigurationDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t bMaxPower;
};

struct UsbInterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};

struct UsbEndpointDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

// The host numbers its pipes in the order the interface lists these endpoints.
#define CONTROLLER_ENDPOINT_COUNT 5

struct ControllerConfiguration {
  struct UsbConfigurationDescriptor configuration;
  struct UsbInterfaceDescriptor interface;
  struct UsbEndpointDescriptor endpoints[CONTROLLER_ENDPOINT_COUNT];
};

struct UsbLanguageString {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wLanguage[1];
};

// VOXALON_MANUFACTURER is the maker's name as a C string; VOXALON_MANUFACTURER_UTF16 the same
// characters as a list of UTF-16 code units (the build makes both from one setting).
struct UsbManufacturerString {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t text[sizeof(VOXALON_MANUFACTURER) - 1];
};

#define CONTROLLER_PRODUCT_NAME "Voxalon USB"

struct UsbProductString {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t text[sizeof(CONTROLLER_PRODUCT_NAME) - 1];
};

// Stored one after another; the two zero bytes end the walk through the strings.
struct ControllerDescriptors {
  struct UsbDeviceDescriptor device;
  struct ControllerConfiguration configuration;
  struct UsbLanguageString language;
  struct UsbManufacturerString manufacturer;
  struct UsbProductString product;
  uint8_t end[2];
};

extern __code const struct ControllerDescriptors controllerDescriptors;

#endif
