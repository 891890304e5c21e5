/*
 * Defines the registration as an empty function, so it gives no device path a driver.
 */
#include "drivers/libusb/libusb_driver.h"

namespace usbdriver {

void RegisterRealUnitDrivers() {}

}  // namespace usbdriver
