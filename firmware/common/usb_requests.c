// The standard requests of USB 1.1 chapter 9, as both controller programs answer them once
// USBCS.RENUM hands them to the firmware.
#include "usb.h"

#include "contract/windows_usb.h"

// The program's descriptor block; its structure is the program's own.
extern __code const uint8_t usbDescriptors[];
// The string at index 0xEE (windows_descriptors.c).
extern __code const uint8_t windowsOsString[];

bool remoteWakeup;
uint8_t configuration;
uint8_t alternateSetting;

static uint8_t pauseSink;  // the target of the dummy write between two writes to one register

// The endpoint that wIndex's low byte names: bit 7 the direction, bits 0 to 2 the number.
// IN n's control and status register is EP0CS + 2n, OUT n's 16 bytes further.
static volatile __xdata uint8_t* EndpointControl(void) {
  uint8_t endpoint = SETUP_INDEX_LOW;
  uint8_t offset = (endpoint & 0x07) << 1;
  if (!(endpoint & 0x80)) offset += 0x10;
  return &EP0CS + offset;
}

// In two writes with a pause between them: select the endpoint (TOGCTL's number and direction
// bits), then reset its toggle.
static void ResetDataToggle(uint8_t select) {
  TOGCTL = select;
  pauseSink = 0;
  TOGCTL |= TOGCTL_R;
}

// The host starts every endpoint at DATA0 after Set Configuration and Set Interface (the one
// interface holds them all); an endpoint left at DATA1 would lose its next packet.
static void ResetAllDataToggles(void) {
  uint8_t endpoint;
  for (endpoint = 1; endpoint < 8; ++endpoint) {
    ResetDataToggle(endpoint);
    ResetDataToggle(endpoint | TOGCTL_IO);
  }
}

// Cut to wLength: a data stage longer than the host asked for fails its transfer.
static enum RequestOutcome Reply(uint8_t first, uint8_t length) {
  IN0BUF[0] = first;
  IN0BUF[1] = 0;
  if (SETUP_LENGTH_HIGH == 0 && SETUP_LENGTH_LOW < length) length = SETUP_LENGTH_LOW;
  if (length) IN0BC = length;
  return RequestDone;
}

static enum RequestOutcome GetStatus(void) {
  switch (SETUP_REQUEST_TYPE) {
    case 0x80:
      return Reply(remoteWakeup ? 0x02 : 0x00, 2);  // bit 0, self-powered, is never set
    case 0x81:
      return Reply(0, 2);
    case 0x82:
      return Reply(*EndpointControl() & EP0CS_STALL, 2);
    default:
      return RequestStall;
  }
}

// Clear Feature (set false) and Set Feature (set true) share everything but the value.
static enum RequestOutcome ChangeFeature(bool set) {
  uint8_t feature = SETUP_VALUE_LOW;
  switch (SETUP_REQUEST_TYPE) {
    case 0x00:
      if (feature != USB_FEATURE_REMOTE_WAKEUP) return RequestStall;
      remoteWakeup = set;
      return RequestDone;
    case 0x02:
      if (feature != USB_FEATURE_ENDPOINT_HALT) return RequestStall;
      *EndpointControl() = set ? EP0CS_STALL : 0;
      if (!set) {
        uint8_t endpoint = SETUP_INDEX_LOW;
        ResetDataToggle((endpoint & TOGCTL_EP) | ((endpoint & 0x80) ? TOGCTL_IO : 0));
      }
      return RequestDone;
    default:
      return RequestDone;  // other recipients: no effect
  }
}

// The index-th configuration set or string. The walk starts after the device descriptor,
// steps over configuration sets by their total length and strings by their length, and ends at
// the first descriptor that is neither the wanted type nor a configuration (for strings, the
// two zero bytes at the end); 0 when it ends before index.
static __code const uint8_t* FindDescriptor(uint8_t type, uint8_t index) {
  __code const uint8_t* walk = usbDescriptors + sizeof(struct UsbDeviceDescriptor);
  for (;;) {
    uint8_t found = walk[1];
    if (found == type && index-- == 0) return walk;
    if (found == USB_DESCRIPTOR_CONFIGURATION)
      walk += *(__code const uint16_t*)(walk + 2);
    else if (found == type)
      walk += walk[0];
    else
      return 0;
  }
}

// The chip sends a descriptor itself, cut to the request's length, once the setup-data pointer's
// low byte is written.
static enum RequestOutcome SendThroughPointer(__code const uint8_t* descriptor) {
  SUDPTRH = (uint8_t)((uint16_t)descriptor >> 8);
  SUDPTRL = (uint8_t)(uint16_t)descriptor;
  return RequestDone;
}

// Every string is shorter than 64 bytes, so one packet holds it; a zero-length packet follows
// once the host has taken it.
static enum RequestOutcome SendString(__code const uint8_t* string) {
  uint8_t n = string[0];
  uint8_t i;
  if (SETUP_LENGTH_HIGH == 0 && SETUP_LENGTH_LOW < n) n = SETUP_LENGTH_LOW;
  if (n > 0) {
    for (i = 0; i < n; ++i) IN0BUF[i] = string[i];
    IN0BC = n;
    if (!WaitEndpoint0(EP0CS_IN0BSY)) return HostGone();
  }
  IN0BC = 0;
  EP0CS = EP0CS_HSNAK;
  return RequestAnswered;
}

static enum RequestOutcome GetDescriptor(void) {
  __code const uint8_t* found;
  switch (SETUP_VALUE_HIGH) {
    case USB_DESCRIPTOR_DEVICE:
      return SendThroughPointer(usbDescriptors);
    case USB_DESCRIPTOR_CONFIGURATION:
      found = FindDescriptor(USB_DESCRIPTOR_CONFIGURATION, SETUP_VALUE_LOW);
      return found ? SendThroughPointer(found) : RequestStall;
    case USB_DESCRIPTOR_STRING:
      // Not among the program's strings, whose walk ends before it.
      if (SETUP_VALUE_LOW == WINDOWS_OS_STRING_INDEX) return SendString(windowsOsString);
      found = FindDescriptor(USB_DESCRIPTOR_STRING, SETUP_VALUE_LOW);
      return found ? SendString(found) : RequestStall;
    default:
      return RequestStall;
  }
}

void HandleSetup(void) {
  enum RequestOutcome outcome;
  if (SETUP_REQUEST_TYPE & REQUEST_TYPE_MASK) goto vendor;
  switch (SETUP_REQUEST) {
    case USB_GET_STATUS:
      outcome = GetStatus();
      break;
    case USB_CLEAR_FEATURE:
      outcome = ChangeFeature(false);
      break;
    case USB_SET_FEATURE:
      outcome = ChangeFeature(true);
      break;
    case USB_GET_DESCRIPTOR:
      outcome = GetDescriptor();
      break;
    case USB_GET_CONFIGURATION:
      outcome = Reply(configuration, 1);
      break;
    case USB_SET_CONFIGURATION:
      configuration = SETUP_VALUE_LOW;
      ResetAllDataToggles();
      outcome = RequestDone;
      break;
    case USB_GET_INTERFACE:
      outcome = Reply(alternateSetting, 1);
      break;
    case USB_SET_INTERFACE:
      alternateSetting = SETUP_VALUE_LOW;
      ResetAllDataToggles();
      outcome = RequestDone;
      break;
    default:
    vendor:
      // A vendor request to the host, for the device or an interface.
      if (SETUP_REQUEST == WINDOWS_VENDOR_CODE && (SETUP_REQUEST_TYPE & 0xFE) == 0xC0)
        outcome = HandleWindowsRequest();
      else
        outcome = HandleVendorRequest();
      break;
  }
  if (outcome == RequestStall) EP0CS |= EP0CS_STALL;
  if (outcome == RequestDone || outcome == RequestStall) EP0CS |= EP0CS_HSNAK;
}
