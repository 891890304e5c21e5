#include "app/terminal/unit_choice.h"

#include <memory>

#include "drivers/virtual/virtual_unit.h"

bool UnitChoice::Choose(const char* unit, const char* time, std::string& error) {
  unit_ = unit ? unit : "";
  testUnit_ = unit_ == "test";
  virtualUnit_ = unit_ == "virtual" || unit_.rfind("virtual:", 0) == 0;
  if (!testUnit_ && !virtualUnit_ && !unit_.empty()) {
    error = "unknown unit \"" + unit_ + "\": use \"virtual\", \"virtual:FOLDER\" or \"test\"";
    return false;
  }
  fastTime_ = time != nullptr && std::string(time) == "fast";
  return true;
}

std::string UnitChoice::Attach() {
  std::string notice;
  if (testUnit_) {
    notice = "Test unit attached: it keeps what request 0xA9 writes, accepts every other request "
             "and shows what reached it.";
    recording_ = testdrivers::RegisterRecordingUnit();
    // Both recording drivers answer from this one object, so what is written through one can be
    // read back through the other.
    auto eeprom = std::make_shared<testdrivers::EepromStandIn>();
    recording_.product->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
    recording_.generic->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
  }
  // Fast time runs the whole job in virtual time: the same waits and beeps, without waiting.
  if (fastTime_) virtualTime_.emplace();
  if (virtualUnit_) {
    virtualunit::UnitOptions options;
    // The prefix "virtual:" is 8 characters: "virtual:unit" gives folder "unit", while "virtual"
    // and a bare "virtual:" leave stateFolder unset.
    if (unit_.size() > 8) options.stateFolder = unit_.substr(8);
    notice = "Virtual unit attached" +
             (options.stateFolder ? " (kept in " + options.stateFolder->string() + ")" : std::string()) +
             ": no hardware is used.";
    virtualunit::AttachVirtualUnit(std::make_shared<virtualunit::VirtualUnit>(options));
  }
  return notice;
}

std::string UnitChoice::Detach() {
  if (virtualUnit_) virtualunit::DetachVirtualUnit();
  virtualTime_.reset();
  if (testUnit_) return "What reached the test unit:\n" + recording_.log->Describe();
  return {};
}
