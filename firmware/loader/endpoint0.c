// The loader's waits on endpoint 0, which the standard-request handler (usb.h) uses too.
#include "loader.h"

// The host's patience for a data stage is some 5 s: after about 5.5 s without the next packet
// being sent or taken, the transfer counts as abandoned. The endpoint is tested without pause,
// so a packet is taken up within microseconds of its arrival: a pass is 256 tests, about 1 ms
// at the 24 MHz core clock.
#define HOST_WAIT_PASSES 5600u

// A new SETUP clears the busy bits too: the flag is looked at again once a bit reads clear, so
// that a transfer the host gave up for a new request is never taken for a packet that came.
bool WaitEndpoint0(uint8_t mask) {
  uint16_t passes = HOST_WAIT_PASSES;
  do {
    uint8_t tests = 0;
    do {
      if (!(EP0CS & mask)) return !(setupPending || busReset);
      if (setupPending || busReset) return false;
    } while (--tests);
    if (sleepRequested) return false;
  } while (--passes);
  return false;
}

enum RequestOutcome HostGone(void) {
  return (setupPending || busReset) ? RequestAbandoned : RequestStall;
}
