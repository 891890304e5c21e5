// The product driver and the generic EZ-USB driver for a real unit on POSIX systems, over
// libusb-1.0: no kernel driver of the vendor is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbdriver {

// A unit as the bus shows it now.
struct FoundUnit {
  int bus = 0;
  int address = 0;
  std::string portPath;  // "1-4.2" as the system names the port, empty when libusb cannot tell
  std::string serial;    // empty when the unit has none
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // The result of opening it (libusb's error code, 0: it may be opened), when probed.
  int openResult = 0;

  // "001:007", as lsusb writes bus and device.
  std::string BusAndDevice() const;
  // What --unit takes to name it for good: the port path, which a unit keeps when it comes
  // back under another identity; bus and device where there is none.
  std::string Selector() const;
};

// Every device presenting one of the unit's identities, in port order. probeAccess: each is
// opened (and closed at once, nothing sent) to see whether this user may. False with a
// message in error when USB cannot be reached.
bool FindUnits(std::vector<FoundUnit>& units, bool probeAccess, std::string& error);

// Whether selector names this unit: its port path, its bus and device number ("1:7" or
// "001:007"), or its serial number.
bool SelectorNames(const std::string& selector, const FoundUnit& unit);

// Registers both device paths. selector: the unit to reach, as SelectorNames takes it; empty:
// the only unit attached (with several, every open fails and says so). The first open fixes
// the unit by its port, so both drivers, and every later open, reach that unit whatever
// identity it comes back under. Opens fail (the caller reports it) when libusb or the unit is
// not to be had. Built without libusb, it registers nothing, so every open fails.
void RegisterRealUnitDrivers(const std::string& selector = std::string());

}  // namespace usbdriver
