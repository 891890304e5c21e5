// The standard requests of USB 1.1, which reach the program only while USBCS.RENUM is set
// (the program never changes it). Everything else, vendor and class requests included, stalls.
#include "ezusb_regs.h"

#include "controller.h"
#include "descriptors.h"

#define REQUEST_GET_STATUS 0
#define REQUEST_CLEAR_FEATURE 1
#define REQUEST_SET_FEATURE 3
#define REQUEST_GET_DESCRIPTOR 6
#define REQUEST_GET_CONFIGURATION 8
#define REQUEST_SET_CONFIGURATION 9
#define REQUEST_GET_INTERFACE 10
#define REQUEST_SET_INTERFACE 11

#define REQUEST_TYPE_MASK 0x60  // 0: standard
#define RECIPIENT_MASK 0x1F
#define RECIPIENT_DEVICE 0
#define RECIPIENT_INTERFACE 1
#define RECIPIENT_ENDPOINT 2

#define FEATURE_ENDPOINT_HALT 0
#define FEATURE_REMOTE_WAKEUP 1

// Bounds the wait for the host to take a string packet: roughly 0.2 s of tests, far beyond the
// frame or two a host takes, so that a host that abandons the transfer cannot hang the loop.
#define IN0_BUSY_TESTS 50000

// Off at start (internal RAM is cleared before anything runs).
static __bit remoteWakeup;
static uint8_t configuration;
static uint8_t alternateSetting;

typedef __code const uint8_t *DescriptorPointer;

// Walks from first while the descriptors are of the given type, stepping by wTotalLength for
// configurations and by bLength for strings. Returns the index-th, or 0 when the walk ends
// before it.
static DescriptorPointer FindDescriptor(DescriptorPointer first, uint8_t type, uint8_t index) {
  DescriptorPointer d = first;
  while (d[1] == type) {
    if (index == 0)
      return d;
    index--;
    d += (type == USB_DESCRIPTOR_CONFIGURATION) ? (d[2] | (uint16_t)d[3] << 8) : d[0];
  }
  return 0;
}

// The chip sends the descriptor itself, cut to the request's length, once the low byte is in.
static void ServeThroughSetupPointer(DescriptorPointer d) {
  SUDPTRH = (uint16_t)d >> 8;
  SUDPTRL = (uint16_t)d & 0xFF;
}

// Every string is shorter than one packet: send min(bLength, wLength) bytes, then arm an
// empty packet once the host has taken them.
static void SendString(DescriptorPointer d) {
  uint8_t length = d[0];
  uint8_t i;
  uint16_t tests;
  if (SETUPDAT[7] == 0 && SETUPDAT[6] < length)
    length = SETUPDAT[6];
  if (length != 0) {
    for (i = 0; i < length; i++)
      IN0BUF[i] = d[i];
    IN0BC = length;
    for (tests = IN0_BUSY_TESTS; (EP0CS & EP0CS_IN0BSY) && tests; tests--)
      ;
  }
  IN0BC = 0;
}

// Returns false when the request is to be stalled.
static bool GetDescriptor(void) {
  DescriptorPointer d;
  switch (SETUPDAT[3]) {
  case USB_DESCRIPTOR_DEVICE:
    ServeThroughSetupPointer((DescriptorPointer)&controllerDescriptors.device);
    return true;
  case USB_DESCRIPTOR_CONFIGURATION:
    d = FindDescriptor((DescriptorPointer)&controllerDescriptors.configuration,
                       USB_DESCRIPTOR_CONFIGURATION, SETUPDAT[2]);
    if (!d)
      return false;
    ServeThroughSetupPointer(d);
    return true;
  case USB_DESCRIPTOR_STRING:
    d = FindDescriptor((DescriptorPointer)&controllerDescriptors.language, USB_DESCRIPTOR_STRING,
                       SETUPDAT[2]);
    if (!d)
      return false;
    SendString(d);
    return true;
  default:
    return false;
  }
}

// The control and status register of the endpoint in wIndex: bit 7 the direction, bits 0 to 2
// the number; bit 0 of the register is the endpoint's stall.
static __xdata volatile uint8_t *EndpointControl(uint8_t endpoint) {
  uint16_t base = (endpoint & 0x80) ? 0x7FB4 : 0x7FC4;
  return (__xdata volatile uint8_t *)(base + 2 * (endpoint & 0x07));
}

static void SendBytes(uint8_t first, uint8_t count) {
  IN0BUF[0] = first;
  IN0BUF[1] = 0;
  IN0BC = count;
}

// Returns false when the request is to be stalled.
static bool GetStatus(void) {
  switch (SETUPDAT[0] & RECIPIENT_MASK) {
  case RECIPIENT_DEVICE:
    SendBytes(remoteWakeup ? 0x02 : 0x00, 2);  // bit 0, self-powered, is never set
    return true;
  case RECIPIENT_INTERFACE:
    SendBytes(0, 2);
    return true;
  case RECIPIENT_ENDPOINT:
    SendBytes(*EndpointControl(SETUPDAT[4]) & 0x01, 2);
    return true;
  default:
    return false;
  }
}

// Clear Feature and Set Feature. Returns false when the request is to be stalled.
static bool ChangeFeature(bool set) {
  uint8_t feature = SETUPDAT[2];
  uint8_t endpoint = SETUPDAT[4];
  switch (SETUPDAT[0] & RECIPIENT_MASK) {
  case RECIPIENT_DEVICE:
    if (feature != FEATURE_REMOTE_WAKEUP)
      return false;
    remoteWakeup = set;
    return true;
  case RECIPIENT_ENDPOINT:
    if (feature != FEATURE_ENDPOINT_HALT)
      return false;
    if (set) {
      *EndpointControl(endpoint) = 0x01;
    } else {
      *EndpointControl(endpoint) = 0x00;
      // The toggle is reset in two writes: select the endpoint, then set R.
      TOGCTL = (endpoint & TOGCTL_EP) | ((endpoint & 0x80) ? TOGCTL_IO : 0);
      TOGCTL |= TOGCTL_R;
    }
    return true;
  default:
    return true;  // other recipients: no effect
  }
}

void HandleSetup(void) {
  bool handled = false;
  if ((SETUPDAT[0] & REQUEST_TYPE_MASK) == 0) {
    switch (SETUPDAT[1]) {
    case REQUEST_GET_STATUS:
      handled = GetStatus();
      break;
    case REQUEST_CLEAR_FEATURE:
      handled = ChangeFeature(false);
      break;
    case REQUEST_SET_FEATURE:
      handled = ChangeFeature(true);
      break;
    case REQUEST_GET_DESCRIPTOR:
      handled = GetDescriptor();
      break;
    case REQUEST_GET_CONFIGURATION:
      SendBytes(configuration, 1);
      handled = true;
      break;
    case REQUEST_SET_CONFIGURATION:
      configuration = SETUPDAT[2];
      handled = true;
      break;
    case REQUEST_GET_INTERFACE:
      SendBytes(alternateSetting, 1);
      handled = true;
      break;
    case REQUEST_SET_INTERFACE:
      alternateSetting = SETUPDAT[2];
      handled = true;
      break;
    }
  }
  if (!handled)
    EP0CS |= EP0CS_STALL;
  EP0CS |= EP0CS_HSNAK;
}
