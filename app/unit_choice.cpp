#include "app/unit_choice.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "drivers/libusb/libusb_driver.h"
#include "drivers/virtual/virtual_unit.h"

bool UnitChoice::FromEnvironment(std::string& error) {
  const char* unit = std::getenv("VOXALON_UNIT");
  const std::string choice = unit ? unit : "";
  if (choice.empty()) {
    kind_ = Kind::Real;
  } else if (choice == "test") {
    kind_ = Kind::Test;
  } else if (choice == "virtual" || choice.rfind("virtual:", 0) == 0) {
    kind_ = Kind::Virtual;
    if (choice.size() > 8) stateFolder_ = choice.substr(8);
  } else {
    error = "unknown unit \"" + choice + "\": use \"virtual\", \"virtual:FOLDER\" or \"test\"";
    return false;
  }
  const char* time = std::getenv("VOXALON_TIME");
  fastTime_ = time && std::strcmp(time, "fast") == 0;
  if (time && *time && !fastTime_) {
    error = std::string("unknown time \"") + time + "\": use \"fast\" or leave it unset";
    return false;
  }
  return true;
}

void UnitChoice::Attach(std::ostream& out) {
  // Fast time runs the whole job in virtual time: the same waits and beeps, without waiting.
  if (fastTime_) virtualTime_.emplace();
  switch (kind_) {
    case Kind::Real:
      usbdriver::RegisterRealUnitDrivers();
      break;
    case Kind::Virtual: {
      virtualunit::UnitOptions options;
      if (!stateFolder_.empty()) options.stateFolder = stateFolder_;
      std::shared_ptr<virtualunit::VirtualUnit> unit;
      try {
        unit = std::make_shared<virtualunit::VirtualUnit>(options);
      } catch (const virtualunit::StateError& error) {
        // Before any job: a unit that cannot keep its state is no unit to work on.
        std::cerr << "virtual unit: " << error.what() << "\n";
        std::exit(1);
      }
      out << "Virtual unit attached"
          << (stateFolder_.empty() ? std::string() : " (kept in " + stateFolder_ + ")")
          << ": no hardware is used.\n";
      virtualunit::AttachVirtualUnit(unit);
      break;
    }
    case Kind::Test: {
      out << "Test unit attached: it keeps what request 0xA9 writes, accepts every other "
             "request and shows what reached it.\n";
      testUnit_ = testdrivers::RegisterRecordingUnit();
      auto eeprom = std::make_shared<testdrivers::EepromStandIn>();
      testUnit_.product->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
      testUnit_.generic->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
      break;
    }
  }
}

void UnitChoice::Detach(std::ostream& out) {
  if (kind_ == Kind::Virtual) virtualunit::DetachVirtualUnit();
  if (kind_ == Kind::Test) out << "What reached the test unit:\n" << testUnit_.log->Describe();
  platform::ClearDevices();
  virtualTime_.reset();
}
