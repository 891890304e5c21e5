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

#include "drivers/libusb/libusb_driver.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

// One unit as List finds it, for a document of the listing.
struct ListedUnit {
  std::string where;     // the name --unit takes: a port path, bus:device, "virtual:FOLDER", "test"
  std::string identity;  // "16d0:2001"; empty when none is known
  std::string kind;      // what the identity is: "product", "loader", "bare_chip", "test", "unknown"
  bool mayOpen = false;
  std::string note;      // why it may not be opened, when it may not
};

class UnitChoice {
 public:
  // Reads the environment; false with a message in error for a choice it does not know.
  // VOXALON_UNIT may name several virtual units, separated by commas.
  bool FromEnvironment(std::string& error);
  // The unit to work on, as --unit names it (see Units); empty: the only one there is.
  void Select(const std::string& selector) { selector_ = selector; }

  // A unit the choice reaches: the name --unit takes for it and the line List shows.
  struct Listed {
    std::string selector;
    std::string line;
    bool openable = false;
    usbdriver::FoundUnit found;  // a real unit's place and identity
    ListedUnit doc;              // the same for a document of the listing
  };
  // Every unit, without using any; a line in problem when the units cannot be listed.
  std::vector<Listed> Units(std::string& problem);
  // Whether selector names the listed unit (another name than its own may: bus and device
  // for a port, a folder written otherwise).
  bool Names(const std::string& selector, const Listed& unit) const;
  // Settles which unit Attach takes, before anything is opened for writing: 0, or the exit
  // status after what it says on err (several units and none chosen: the list of them).
  int Resolve(std::ostream& err, const std::string& program = "voxalon-update");
  // Attaches what was chosen and says so on out when it is not a real unit. Fast time starts
  // here, on the calling thread, which must be the dialog's.
  void Attach(std::ostream& out);
  // Detaches it; a virtual unit's state is saved, the test unit's record printed.
  void Detach(std::ostream& out);
  // Lists what the choice reaches without using it: each unit, its identity, where it is and
  // whether this user may open it. True when at least one unit may be opened. listed, when
  // given, gets each unit shown too.
  bool List(std::ostream& out, std::vector<ListedUnit>* listed = nullptr);
  // "real", "virtual" or "test", and the chosen virtual unit's folder (empty: a fresh one).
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

  std::vector<std::string> virtualFolders_;  // "" for a fresh one
  std::string selector_;
  std::string stateFolder_;  // the chosen virtual unit's; empty for a fresh one
  Kept before_;
  bool fastTime_ = false;
  std::optional<platform::VirtualTime> virtualTime_;
  testdrivers::RecordingUnit testUnit_;
};
