// Which unit a run talks to (VOXALON_UNIT) and on which clock (VOXALON_TIME), as the
// command-line front end reads them. Meant to be shared by every front end.
#pragma once

#include <optional>
#include <string>

#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

class UnitChoice {
 public:
  // Reads the two variables' values (null when unset); false with a message for a value
  // this program does not know.
  bool Choose(const char* unit, const char* time, std::string& error);
  // Starts virtual time if asked and attaches the unit; returns what to tell the user about
  // it, empty for the real unit.
  std::string Attach();
  // Detaches what Attach attached; returns the test unit's record, else empty.
  std::string Detach();

 private:
  std::string unit_;
  bool fastTime_ = false;
  bool virtualUnit_ = false;
  bool testUnit_ = false;
  testdrivers::RecordingUnit recording_;
  std::optional<platform::VirtualTime> virtualTime_;
};
