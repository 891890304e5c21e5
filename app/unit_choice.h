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

// One unit as List finds it, for a document of the listing.
struct ListedUnit {
  std::string where;     // "bus 1 address 4", "virtual:FOLDER" or "virtual", "test"
  std::string identity;  // "16d0:2001"; empty when none is known
  std::string kind;      // what the identity is: "product", "loader", "bare_chip", "test", "unknown"
  bool mayOpen = false;
  std::string note;      // why it may not be opened, when it may not
};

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
  // listed, when given, gets each unit too.
  bool List(std::ostream& out, std::vector<ListedUnit>* listed = nullptr);
  // "real", "virtual" or "test", and a kept virtual unit's folder.
  std::string KindWord() const;
  const std::string& StateFolder() const { return stateFolder_; }
  bool FastTime() const { return fastTime_; }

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
