// What the device paths reach for this run, as VOXALON_UNIT and VOXALON_TIME choose, shared by
// the POSIX front ends: a real unit through libusb (the default), the virtual unit, or the
// test unit. Never a silent fallback: a virtual or test unit is announced.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <cstdint>

#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

class UnitChoice {
 public:
  // Reads the environment; false with a message in error for a choice it does not know.
  bool FromEnvironment(std::string& error);
  // Attaches what was chosen and says so on out when it is not a real unit. Fast time starts
  // here, on the calling thread, which must be the dialog's.
  void Attach(std::ostream& out);
  // Detaches it; a virtual unit's state is saved, the test unit's record printed.
  void Detach(std::ostream& out);
  // Lists what the choice reaches without using it: each unit, its identity, where it is and
  // whether this user may open it. True when at least one unit may be opened.
  bool List(std::ostream& out);

 private:
  enum class Kind { Real, Virtual, Test } kind_ = Kind::Real;
  // What a kept virtual unit held when it was attached, for the summary after the run.
  struct Kept {
    bool existed = false;
    std::vector<std::uint8_t> eeprom;
    std::vector<std::vector<std::uint8_t>> modules;
    std::string jumpers;
  };
  // Empty when the folder cannot be read, error then saying why.
  static Kept Read(const std::string& folder, std::string& error);
  void Summarise(std::ostream& out) const;

  std::string stateFolder_;
  Kept before_;
  bool fastTime_ = false;
  std::optional<platform::VirtualTime> virtualTime_;
  testdrivers::RecordingUnit testUnit_;
};
