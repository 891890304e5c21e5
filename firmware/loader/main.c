// Start-up and the main loop: every request is served here, one at a time.
#include "loader.h"

volatile bool setupPending;
volatile bool sleepRequested;
volatile bool busReset;

// Idles the core until the bus wakes it; goes back to idle while only the wake-up pin woke it
// and remote wake-up is off, and signals resume when the pin woke it with remote wake-up on.
static void Suspend(void) {
  do {
    USBCS |= USBCS_WAKESRC;
    PCON |= PCON_IDLE;
  } while (!remoteWakeup && (USBCS & USBCS_WAKESRC));
  if (USBCS & USBCS_WAKESRC) {
    USBCS |= USBCS_SIGRSUME;
    DelayMs(20);
    USBCS &= ~USBCS_SIGRSUME;
  }
}

// The device keeps the address and identity the host found it under: no wait, no disconnect,
// and the chip goes on answering the standard requests until a Reconnect.
void main(void) {
  remoteWakeup = true;
  EI2C = 1;
  EA = 1;
  EUSB = 1;
  ERESI = 1;
  PORTCCFG |= 0xC0;
  USBBAV |= USBBAV_AVEN;
  USBIEN |= USBIEN_SUDAV | USBIEN_SUTOK | USBIEN_SUSP | USBIEN_URES;
  CKCON &= ~CKCON_MD;

  for (;;) {
    if (setupPending) {
      // Cleared first, so that a SETUP arriving while this one is served is not lost.
      setupPending = false;
      busReset = false;
      HandleSetup();
    }
    if (sleepRequested) {
      sleepRequested = false;
      Suspend();
    }
  }
}
