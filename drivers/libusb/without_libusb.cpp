#include "drivers/libusb/libusb_driver.h"

namespace usbdriver {

std::string FoundUnit::BusAndDevice() const { return std::string(); }
std::string FoundUnit::Selector() const { return std::string(); }

bool FindUnits(std::vector<FoundUnit>& units, bool, std::string& error) {
  units.clear();
  error = "this build has no libusb: it cannot reach a real unit";
  return false;
}

bool SelectorNames(const std::string&, const FoundUnit&) { return false; }

void RegisterRealUnitDrivers(const std::string&) {}

}  // namespace usbdriver
