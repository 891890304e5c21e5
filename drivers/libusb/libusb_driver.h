// The product driver and the generic EZ-USB driver for a real unit on POSIX systems, over
// libusb-1.0: no kernel driver of the vendor is needed.
#pragma once

namespace usbdriver {

// Registers both device paths; each open finds the first unit presenting that driver's
// identity. Opens fail (the caller reports it) when libusb or a unit is not to be had. Built
// without libusb, it registers nothing, so every open fails.
void RegisterRealUnitDrivers();

}  // namespace usbdriver
