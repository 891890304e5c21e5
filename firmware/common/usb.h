// USB as the controller programs share it: descriptor layouts, request codes, and the one
// handler of the standard requests (libvoxusb, built from usb_requests.c).
#ifndef VOXALON_USB_H
#define VOXALON_USB_H

#include <stdbool.h>
#include <stdint.h>

#include "ezusb_regs.h"

// --- The SETUP packet in SETUPDAT --------------------------------------------------------
#define SETUP_REQUEST_TYPE SETUPDAT[0]
#define SETUP_REQUEST SETUPDAT[1]
#define SETUP_VALUE_LOW SETUPDAT[2]
#define SETUP_VALUE_HIGH SETUPDAT[3]
#define SETUP_INDEX_LOW SETUPDAT[4]
#define SETUP_INDEX_HIGH SETUPDAT[5]
#define SETUP_LENGTH_LOW SETUPDAT[6]
#define SETUP_LENGTH_HIGH SETUPDAT[7]

#define REQUEST_TYPE_MASK 0x60  // bmRequestType bits 5-6: 0 standard, else class or vendor

#define USB_GET_STATUS 0
#define USB_CLEAR_FEATURE 1
#define USB_SET_FEATURE 3
#define USB_GET_DESCRIPTOR 6
#define USB_GET_CONFIGURATION 8
#define USB_SET_CONFIGURATION 9
#define USB_GET_INTERFACE 10
#define USB_SET_INTERFACE 11

#define USB_FEATURE_ENDPOINT_HALT 0
#define USB_FEATURE_REMOTE_WAKEUP 1

// --- Descriptors ----------------------------------------------------------------------
#define USB_DESCRIPTOR_DEVICE 1
#define USB_DESCRIPTOR_CONFIGURATION 2
#define USB_DESCRIPTOR_STRING 3
#define USB_DESCRIPTOR_INTERFACE 4
#define USB_DESCRIPTOR_ENDPOINT 5

struct UsbDeviceDescriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint16_t idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

struct UsbConfigurationDescriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};

struct UsbInterfaceDescriptor {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
  uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};

struct UsbEndpointDescriptor {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

// A string descriptor of the given number of UTF-16 code units.
#define USB_STRING_DESCRIPTOR(units)  \
  struct {                            \
    uint8_t bLength, bDescriptorType; \
    uint16_t text[units];             \
  }

// --- How a request ended, which decides what endpoint 0 does next -----------------------
enum RequestOutcome {
  RequestDone,       // complete the status stage
  RequestStall,      // stall, then complete as after any request
  RequestAnswered,   // the status stage was completed already
  RequestAbandoned,  // the host went elsewhere: leave endpoint 0 to the next SETUP
};

// --- The standard-request handler ---------------------------------------------------------
// Serves the SETUP packet in SETUPDAT. Requests of the standard type with one of the eight
// codes above are answered here, and so are Windows' questions (below); every other request
// goes to HandleVendorRequest. A stalled
// request, and any that ends RequestDone, gets its status stage completed (EP0CS.HSNAK).
void HandleSetup(void);

// What Windows asks before it binds a driver (windows_descriptors.c): the string at index
// 0xEE, and the feature descriptors of the vendor request that string names, which
// HandleSetup hands to HandleWindowsRequest whatever the program's own requests are.
enum RequestOutcome HandleWindowsRequest(void);

// State of the standard requests: 0 (off) until the program or the host sets them.
extern bool remoteWakeup;
extern uint8_t configuration;
extern uint8_t alternateSetting;

// --- What each program supplies --------------------------------------------------------
// Its descriptors, in one block in code memory: the device descriptor, then every
// configuration set, then the strings from string 0 on, ended by two zero bytes. Defined by
// the program as `usbDescriptors` (of its own structure type).
//
// Its own requests: everything HandleSetup does not answer.
enum RequestOutcome HandleVendorRequest(void);
// Waits while any bit of mask stays set in EP0CS, within the program's bound: true once clear,
// false when the wait gave up.
bool WaitEndpoint0(uint8_t mask);
// How a request ends when WaitEndpoint0 gave up.
enum RequestOutcome HostGone(void);

#endif
