// HandleSetup and the standard requests, which reach the loader once it has reconnected.
#include "descriptors.h"
#include "loader.h"

#define GET_STATUS 0
#define CLEAR_FEATURE 1
#define SET_FEATURE 3
#define GET_DESCRIPTOR 6
#define GET_CONFIGURATION 8
#define SET_CONFIGURATION 9
#define GET_INTERFACE 10
#define SET_INTERFACE 11

#define FEATURE_ENDPOINT_HALT 0
#define FEATURE_REMOTE_WAKEUP 1

// Control and status registers of IN endpoint n at 0x7FB4 + 2n, of OUT endpoint n at 0x7FC4 + 2n.
#define OUT_CS_BASE 0x7FC4

// The host's patience for a data stage is some 5 s: after about 5.5 s without the next packet
// being sent or taken, the transfer counts as abandoned. A pass is a short burst of tests and a
// millisecond's wait, about 1.1 ms.
#define HOST_WAIT_PASSES 5000u
#define HOST_WAIT_TESTS 25

static uint8_t pauseSink;  // the target of the dummy write between two writes to one register

// A new SETUP clears the busy bits too: the flag is looked at again once a bit reads clear, so
// that a transfer the host gave up for a new request is never taken for a packet that came.
bool WaitEndpoint0(uint8_t mask) {
  uint16_t passes = HOST_WAIT_PASSES;
  do {
    uint8_t tests = HOST_WAIT_TESTS;
    do {
      if (!(EP0CS & mask)) return !(setupPending || busReset);
      if (setupPending || busReset) return false;
    } while (--tests);
    if (sleepRequested) return false;
    DelayMs(1);
  } while (--passes);
  return false;
}

enum RequestOutcome HostGone(void) {
  return (setupPending || busReset) ? RequestAbandoned : RequestStall;
}

// The endpoint that wIndex's low byte names: bit 7 the direction, bits 0 to 2 the number.
static volatile __xdata uint8_t* EndpointControl(void) {
  uint8_t endpoint = SETUP_INDEX_LOW;
  uint16_t base = (endpoint & 0x80) ? (uint16_t)&EP0CS : OUT_CS_BASE;
  return (volatile __xdata uint8_t*)(base + 2 * (endpoint & 0x07));
}

static void ResetDataToggle(void) {
  uint8_t endpoint = SETUP_INDEX_LOW;
  TOGCTL = (endpoint & TOGCTL_EP) | ((endpoint & 0x80) ? TOGCTL_IO : 0);
  pauseSink = 0;
  TOGCTL |= TOGCTL_R;
}

static enum RequestOutcome Reply(uint8_t first, uint8_t second, uint8_t length) {
  IN0BUF[0] = first;
  IN0BUF[1] = second;
  IN0BC = length;
  return RequestDone;
}

static enum RequestOutcome GetStatus(void) {
  switch (SETUP_REQUEST_TYPE) {
    case 0x80:
      return Reply(remoteWakeup ? 0x02 : 0x00, 0, 2);  // never self-powered
    case 0x81:
      return Reply(0, 0, 2);
    case 0x82:
      return Reply(*EndpointControl() & EP0CS_STALL, 0, 2);
    default:
      return RequestStall;
  }
}

// Clear Feature (set false) and Set Feature (set true) share everything but the value.
static enum RequestOutcome ChangeFeature(bool set) {
  uint8_t feature = SETUP_VALUE_LOW;
  switch (SETUP_REQUEST_TYPE) {
    case 0x00:
      if (feature != FEATURE_REMOTE_WAKEUP) return RequestStall;
      remoteWakeup = set;
      return RequestDone;
    case 0x02:
      if (feature != FEATURE_ENDPOINT_HALT) return RequestStall;
      *EndpointControl() = set ? EP0CS_STALL : 0;
      if (!set) ResetDataToggle();
      return RequestDone;
    default:
      return RequestDone;
  }
}

// Walks from first while the descriptor type stays the same, stepping by the total length of a
// configuration set or the length of a string; 0 when index is not reached.
static __code const uint8_t* FindDescriptor(__code const uint8_t* walk, uint8_t index) {
  uint8_t type = walk[1];
  while (walk[1] == type) {
    if (index == 0) return walk;
    --index;
    walk += (type == DESCRIPTOR_CONFIGURATION) ? *(__code const uint16_t*)(walk + 2) : walk[0];
  }
  return 0;
}

// The chip sends a descriptor itself once the setup-data pointer holds its address.
static enum RequestOutcome SendThroughPointer(__code const uint8_t* descriptor) {
  SUDPTRH = (uint8_t)((uint16_t)descriptor >> 8);
  SUDPTRL = (uint8_t)(uint16_t)descriptor;
  return RequestDone;
}

// Every string is shorter than 64 bytes, so one packet holds it; a zero-length packet follows.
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
    case DESCRIPTOR_DEVICE:
      return SendThroughPointer((__code const uint8_t*)&descriptors.device);
    case DESCRIPTOR_CONFIGURATION:
      found = FindDescriptor((__code const uint8_t*)&descriptors.configurationSet, SETUP_VALUE_LOW);
      return found ? SendThroughPointer(found) : RequestStall;
    case DESCRIPTOR_STRING:
      found = FindDescriptor((__code const uint8_t*)&descriptors.string0, SETUP_VALUE_LOW);
      return found ? SendString(found) : RequestStall;
    default:
      return RequestStall;
  }
}

// Serves the SETUP packet in the setup data. Standard requests are told apart by bRequest alone;
// every other value is a vendor request. The status stage is completed after every request the
// host still waits for, a stalled one included.
void HandleSetup(void) {
  enum RequestOutcome outcome;
  switch (SETUP_REQUEST) {
    case GET_STATUS:
      outcome = GetStatus();
      break;
    case CLEAR_FEATURE:
      outcome = ChangeFeature(false);
      break;
    case SET_FEATURE:
      outcome = ChangeFeature(true);
      break;
    case GET_DESCRIPTOR:
      outcome = GetDescriptor();
      break;
    case GET_CONFIGURATION:
      outcome = Reply(configuration, 0, 1);
      break;
    case SET_CONFIGURATION:
      configuration = SETUP_VALUE_LOW;
      outcome = RequestDone;
      break;
    case GET_INTERFACE:
      outcome = Reply(alternateSetting, 0, 1);
      break;
    case SET_INTERFACE:
      alternateSetting = SETUP_VALUE_LOW;
      outcome = RequestDone;
      break;
    default:
      outcome = HandleVendorRequest();
      break;
  }
  if (outcome == RequestStall) EP0CS |= EP0CS_STALL;
  if (outcome == RequestDone || outcome == RequestStall) EP0CS |= EP0CS_HSNAK;
}
