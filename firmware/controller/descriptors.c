// The USB identity of the controller program.
#include "descriptors.h"

// Among the code rather than in a constant area of its own, so that the image stays one
// unbroken run of records.
#pragma constseg CSEG

#define INTERRUPT_ENDPOINT(address)                        \
  {                                                        \
    .bLength = sizeof(struct UsbEndpointDescriptor),       \
    .bDescriptorType = USB_DESCRIPTOR_ENDPOINT,            \
    .bEndpointAddress = (address), .bmAttributes = 3,      \
    .wMaxPacketSize = 64, .bInterval = 1                   \
  }

// The member order carries meaning, because FindDescriptor steps from one descriptor to the next
// by length and stops at a different type. Configuration index 1 lands 53 bytes on, at the
// language string, whose type ends the search. Strings count from language as 0, so manufacturer
// is 1 and product 2, matching iManufacturer and iProduct; index 3 meets the zero type in end and
// is not found.
__code const struct ControllerDescriptors usbDescriptors = {
  .device = {
    .bLength = sizeof(struct UsbDeviceDescriptor),
    .bDescriptorType = USB_DESCRIPTOR_DEVICE,
    .bcdUSB = 0x0100,
    .bDeviceClass = 0,
    .bDeviceSubClass = 0,
    .bDeviceProtocol = 0,
    .bMaxPacketSize0 = 64,
    .idVendor = VOXALON_VENDOR_ID,
    .idProduct = 0x2001,
    .bcdDevice = 0x0104,
    .iManufacturer = 1,
    .iProduct = 2,
    .iSerialNumber = 0,
    .bNumConfigurations = 1,
  },
  .configuration = {
    .configuration = {
      .bLength = sizeof(struct UsbConfigurationDescriptor),
      .bDescriptorType = USB_DESCRIPTOR_CONFIGURATION,
      .wTotalLength = sizeof(struct ControllerConfiguration),
      .bNumInterfaces = 1,
      .bConfigurationValue = 1,
      .iConfiguration = 0,
      .bmAttributes = 0xA0,  // bus-powered, remote wake-up
      .bMaxPower = 0xC8,     // 400 mA
    },
    .interface = {
      .bLength = sizeof(struct UsbInterfaceDescriptor),
      .bDescriptorType = USB_DESCRIPTOR_INTERFACE,
      .bInterfaceNumber = 0,
      .bAlternateSetting = 0,
      .bNumEndpoints = CONTROLLER_ENDPOINT_COUNT,
      .bInterfaceClass = 0xFF,
      .bInterfaceSubClass = 0,
      .bInterfaceProtocol = 0,
      .iInterface = 0,
    },
    // Pipes 0 to 4 on the host: data, line commands, polls, replies, and one never used.
    .endpoints = {
      INTERRUPT_ENDPOINT(0x02),
      INTERRUPT_ENDPOINT(0x04),
      INTERRUPT_ENDPOINT(0x06),
      INTERRUPT_ENDPOINT(0x86),
      INTERRUPT_ENDPOINT(0x84),
    },
  },
  .language = {
    .bLength = sizeof(UsbLanguageString),
    .bDescriptorType = USB_DESCRIPTOR_STRING,
    .text = {0x0409},
  },
  .manufacturer = {
    .bLength = sizeof(UsbManufacturerString),
    .bDescriptorType = USB_DESCRIPTOR_STRING,
    .text = {VOXALON_MANUFACTURER_UTF16},
  },
  .product = {
    .bLength = sizeof(UsbProductString),
    .bDescriptorType = USB_DESCRIPTOR_STRING,
    .text = {'V', 'o', 'x', 'a', 'l', 'o', 'n', ' ', 'U', 'S', 'B'},
  },
  .end = {0, 0},
};

// 9 bytes of configuration, 9 of interface and 5 endpoints of 7 bytes. The same sizeof fills
// wTotalLength, so padding or an extra endpoint would change what the host is told to read.
_Static_assert(sizeof(struct ControllerConfiguration) == 53, "the configuration is 53 bytes");
// 2 header bytes plus 11 UTF-16 units of 2 bytes each.
_Static_assert(sizeof(UsbProductString) == 24, "the product string is 24 bytes");
// SendString copies a string into endpoint 0's buffer in one go, without splitting it. With 2
// header bytes, 30 units (62 bytes) is the longest name that passes.
_Static_assert(sizeof(UsbManufacturerString) < 64, "a string is sent as one packet");
