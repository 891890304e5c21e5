// The USB and resume interrupt handlers: they acknowledge their cause and set a flag, no more.
#include "loader.h"

// The chip's USB interrupt flag is cleared before the cause's own request bit.
#define ACKNOWLEDGE_USB(cause) \
  do {                         \
    EXIF &= ~EXIF_USBINT;      \
    USBIRQ = (cause);          \
  } while (0)

void UsbSetupDataIsr(void) __interrupt {
  ACKNOWLEDGE_USB(USBIRQ_SUDAV);
  setupPending = true;
}

void UsbStartOfFrameIsr(void) __interrupt { ACKNOWLEDGE_USB(USBIRQ_SOF); }

void UsbSetupTokenIsr(void) __interrupt { ACKNOWLEDGE_USB(USBIRQ_SUTOK); }

void UsbSuspendIsr(void) __interrupt {
  ACKNOWLEDGE_USB(USBIRQ_SUSP);
  sleepRequested = true;
}

void UsbBusResetIsr(void) __interrupt {
  ACKNOWLEDGE_USB(USBIRQ_URES);
  busReset = true;
}

void ResumeIsr(void) __interrupt { RESI = 0; }
