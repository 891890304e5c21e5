/*
 * Settles which unit a run works on, a real one over USB, a virtual one or the recording test
 * unit, and describes the units there are to choose from. FromEnvironment comes first, as the
 * other steps branch on the kind and folders it stores. Resolve then checks the chosen name and,
 * among several virtual units, sets the state folder that Attach builds the unit from. Attach also
 * notes what the folder held, so that Detach can tell what the run changed. Listing and the
 * question of which unit is meant share the same descriptions and, for virtual units, the same
 * matching of names.
 */
#include "app/unit_choice.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>

#if VOXALON_LIST_WITH_LIBUSB
#include <libusb.h>
#endif

#include "app/front_end_common.h"
#include "contract/identity.h"
#include "drivers/libusb/libusb_driver.h"
#include "drivers/libusb/unit_identity.h"
#include "drivers/virtual/kept_unit.h"
#include "drivers/virtual/virtual_unit.h"

// Returns false with the reason in error. The kind and some of the folders may be set by then, so
// a caller must not go on to use the object after a failure.
bool UnitChoice::FromEnvironment(std::string& error) {
  const char* unit = std::getenv("VOXALON_UNIT");
  // An unset variable becomes an empty string, so unset and empty both mean a real unit.
  const std::string choice = unit ? unit : "";
  virtualFolders_.clear();
  if (choice.empty()) {
    kind_ = Kind::Real;
  } else if (choice == "test") {
    kind_ = Kind::Test;
  } else {
    kind_ = Kind::Virtual;
    // Walks the list from comma to comma. In "virtual:a,virtual:b" the first item starts at 0, the
    // comma is at 9 and the next item starts at 10. A comma at the end leaves an empty item, which
    // is refused as unknown; a folder's name cannot hold a comma.
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = choice.find(',', from);
      const std::string item = choice.substr(from, comma == std::string::npos ? std::string::npos
                                                                              : comma - from);
      // The prefix "virtual:" has 8 characters, so an item of exactly that size names no folder
      // and is refused. The bare word "virtual" passes and is stored below as an empty folder.
      if (item != "virtual" && (item.rfind("virtual:", 0) != 0 || item.size() == 8)) {
        error = "unknown unit \"" + item +
                "\": use \"virtual\", \"virtual:FOLDER\" (several separated by commas) or \"test\"";
        return false;
      }
      const std::string folder = item.size() > 8 ? item.substr(8) : std::string();
      // The empty folder takes part in this check too: two fresh units would both be called
      // "virtual" and could not be told apart by --unit.
      if (std::find(virtualFolders_.begin(), virtualFolders_.end(), folder) !=
          virtualFolders_.end()) {
        error = folder.empty() ? std::string("VOXALON_UNIT names \"virtual\" twice: one fresh "
                                             "virtual unit at most")
                               : "VOXALON_UNIT names the folder " + folder + " twice";
        return false;
      }
      virtualFolders_.push_back(folder);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // A single unit needs no choosing. With several, the state folder stays open until Resolve
  // matches the selector.
  if (virtualFolders_.size() == 1) {
    stateFolder_ = virtualFolders_.front();
  }
  const char* time = std::getenv("VOXALON_TIME");
  // A VOXALON_TIME that is set but empty counts as unset; a word other than "fast" is an error,
  // not silently real time.
  fastTime_ = time && std::strcmp(time, "fast") == 0;
  if (time && *time && !fastTime_) {
    error = std::string("unknown time \"") + time + "\": use \"fast\" or leave it unset";
    return false;
  }
  return true;
}

// Puts the chosen unit in place for the jobs. When several virtual units are named, Resolve must
// have picked the folder before this; a virtual unit that cannot be made ends the whole process
// here with the status for no unit.
void UnitChoice::Attach(std::ostream& out) {
  // Fast time runs the whole job in virtual time: the same waits and beeps, without waiting.
  if (fastTime_) virtualTime_.emplace();
  switch (kind_) {
    case Kind::Real:
      usbdriver::RegisterRealUnitDrivers(selector_);
      break;
    case Kind::Virtual: {
      virtualunit::UnitOptions options;
      // Without a folder the option keeps its default, and nothing is read before the run or
      // summed up after it.
      if (!stateFolder_.empty()) options.stateFolder = stateFolder_;
      // A folder it cannot read stops the unit below, with the same message.
      std::string unreadable;
      // Has to happen before the unit is made and a job can change the folder: Summarise compares
      // the folder's later contents with this.
      if (!stateFolder_.empty()) before_ = Read(stateFolder_, unreadable);
      std::shared_ptr<virtualunit::VirtualUnit> unit;
      try {
        unit = std::make_shared<virtualunit::VirtualUnit>(options);
      } catch (const virtualunit::FolderUnavailable& error) {
        // No unit to open, as when none is plugged in.
        std::cerr << error.what() << "\n";
        // Nothing is attached yet at this point, so leaving the process skips no Detach.
        std::exit(kExitNoUnit);
      } catch (const virtualunit::StateError& error) {
        // Before any job: a folder the unit cannot read or keep its state in is no unit to
        // open, as when none is plugged in.
        std::cerr << "virtual unit: " << error.what() << "\n";
        std::exit(kExitNoUnit);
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
      // The handle is kept in the object because Detach prints the log gathered through it.
      testUnit_ = testdrivers::RegisterRecordingUnit();
      // One EEPROM serves both device paths, so what a job writes through one driver can be read
      // back through the other.
      auto eeprom = std::make_shared<testdrivers::EepromStandIn>();
      testUnit_.product->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
      testUnit_.generic->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
      break;
    }
  }
}

// Undoes Attach in the order the output needs: the virtual unit is detached before its folder is
// read back, and the test unit's log is printed before the devices are cleared. Virtual time goes
// last, since it was started before the devices.
void UnitChoice::Detach(std::ostream& out) {
  if (kind_ == Kind::Virtual) virtualunit::DetachVirtualUnit();
  if (kind_ == Kind::Virtual && !stateFolder_.empty()) Summarise(out);
  if (kind_ == Kind::Test) out << "What reached the test unit:\n" << testUnit_.log->Describe();
  platform::ClearDevices();
  virtualTime_.reset();
}

namespace {

// Each number is 16 bits, so at most four hex digits: nine characters with the colon, which fit
// the buffer.
std::string IdentityText(std::uint16_t vendor, std::uint16_t product) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
  const usbdriver::UnitIdentity* identity = usbdriver::FindUnitIdentity(vendor, product);
  if (!identity) return std::string(ids) + " not one of the unit's identities";
  switch (identity->kind) {
    case usbdriver::UnitKind::Product:
      return std::string(ids) + " Voxalon USB (product identity, for \"\\\\.\\dadar-0\")";
    case usbdriver::UnitKind::Loader:
      return std::string(ids) +
             " EZ-USB chip running the EEPROM loader Vend_Ep (for \"\\\\.\\ezusb-0\")";
    // Leaves the switch for the last return, which describes the generic identity.
    case usbdriver::UnitKind::BareChip:
      break;
  }
  return std::string(ids) +
         " EZ-USB chip, generic identity (no boot image of ours; for \"\\\\.\\ezusb-0\")";
}

// The structured counterpart of a printed line, handed out through List's second argument. An
// identity that is not in the table is still shown as numbers, with the kind "unknown".
ListedUnit Doc(std::string where, std::uint16_t vendor, std::uint16_t product, bool mayOpen,
               std::string note) {
  ListedUnit unit;
  unit.where = std::move(where);
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
  unit.identity = ids;
  const usbdriver::UnitIdentity* identity = usbdriver::FindUnitIdentity(vendor, product);
  unit.kind = !identity                                           ? "unknown"
              : identity->kind == usbdriver::UnitKind::Product ? "product"
              : identity->kind == usbdriver::UnitKind::Loader  ? "loader"
                                                               : "bare_chip";
  unit.mayOpen = mayOpen;
  unit.note = std::move(note);
  return unit;
}

// For a unit whose identity could not be found out: the identity stays empty, the unit counts as
// not openable and the note says why.
ListedUnit Unknown(std::string where, std::string note) {
  return {std::move(where), "", "unknown", false, std::move(note)};
}

#if VOXALON_LIST_WITH_LIBUSB
// "16d0:2001, 0547:1002 or 0547:2131", as lsusb and the udev rules write them.
std::string IdentityList() {
  std::string text;
  const std::size_t count = std::size(usbdriver::kUnitIdentities);
  for (std::size_t n = 0; n < count; ++n) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", usbdriver::kUnitIdentities[n].vendor,
                  usbdriver::kUnitIdentities[n].product);
    // The first entry gets no separator, the last gets " or " and those between get a comma. The
    // test for the first comes before the one for the last, so a single entry would stand alone.
    text += (n == 0 ? "" : n + 1 == count ? " or " : ", ") + std::string(ids);
  }
  return text;
}

// One rule a unit identity, as the packaged rules give them: a unit shows each of them in
// turn (blank, mid-job, with its boot image).
std::string UdevRules() {
  std::string rules;
  for (const usbdriver::UnitIdentity& identity : usbdriver::kUnitIdentities) {
    // A rule comes to 100 characters with its newline. snprintf would cut a longer one without a
    // word, so the buffer has to grow with the text.
    char rule[160];
    std::snprintf(rule, sizeof rule,
                  "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
                  "MODE=\"0660\", GROUP=\"plugdev\"\n",
                  identity.vendor, identity.product);
    rules += rule;
  }
  return rules;
}

// Lists the attached units with the result of trying to open them. If the search itself fails, the
// problem is set and the list stays empty; List relies on this to tell a failed search from no
// unit attached.
std::vector<UnitChoice::Listed> ListRealUnits(std::string& problem) {
  std::vector<usbdriver::FoundUnit> found;
  std::vector<UnitChoice::Listed> units;
  std::string error;
  if (!usbdriver::FindUnits(found, true, error)) {
    problem = error + ": no unit listed.\n";
    return units;
  }
  for (const usbdriver::FoundUnit& unit : found) {
    UnitChoice::Listed listed;
    listed.found = unit;
    listed.selector = unit.Selector();
    // The port first, the name a unit keeps; then bus and device, which change at each
    // reconnect, and the serial where there is one.
    std::string line = listed.selector;
    std::string place;
    const std::string busAndDevice = unit.BusAndDevice();
    // Splits text such as "001:007" into "bus 001 device 007": three digits, a colon at position
    // 3, and the rest from position 4. A unit without a port path gets no such place.
    if (!unit.portPath.empty())
      place = "bus " + busAndDevice.substr(0, 3) + " device " + busAndDevice.substr(4);
    if (!unit.serial.empty()) place += (place.empty() ? "" : ", ") + ("serial " + unit.serial);
    if (!place.empty()) line += " (" + place + ")";
    line += ": " + IdentityText(unit.vendor, unit.product);
    // The open result is told in three ways: 0 needs no note, a refusal for lack of rights has its
    // own words, and other errors use libusb's text. The printed line below follows the same split
    // and adds the udev rules to the refusal.
    listed.doc = Doc(listed.selector, unit.vendor, unit.product, unit.openResult == 0,
                     unit.openResult == 0 ? std::string()
                     : unit.openResult == LIBUSB_ERROR_ACCESS
                         ? std::string("this user may not open it")
                         : libusb_strerror(static_cast<libusb_error>(unit.openResult)));
    if (unit.openResult == 0) {
      line += ", may be opened\n";
      listed.openable = true;
    } else if (unit.openResult == LIBUSB_ERROR_ACCESS) {
      line += ", this user may not open it\n  hint: udev rules such as\n" + UdevRules() +
              "  in /etc/udev/rules.d/70-voxalon.rules, then unplug the unit and plug it in "
              "again (and be in the group plugdev)\n";
    } else {
      line += std::string(", cannot be opened: ") +
              libusb_strerror(static_cast<libusb_error>(unit.openResult)) + "\n";
    }
    listed.line = line;
    units.push_back(listed);
  }
  return units;
}
#else
// An empty text is enough here: List asks for it only when no problem was reported, and
// ListRealUnits below always reports one.
std::string IdentityList() { return std::string(); }

std::vector<UnitChoice::Listed> ListRealUnits(std::string& problem) {
  problem = "This build has no libusb: it cannot reach a real unit.\n";
  return {};
}
#endif

// A virtual unit as the list shows it; the folder is its name for --unit.
UnitChoice::Listed ListVirtualUnit(const std::string& folder) {
  UnitChoice::Listed listed;
  listed.selector = folder.empty() ? "virtual" : folder;
  // As VOXALON_UNIT names it.
  const std::string folderWord = folder.empty() ? std::string("virtual") : "virtual:" + folder;
  // A folder that does not exist is no error and is not made here: listing leaves that to the
  // first run.
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    listed.line = "virtual unit in " + folder +
                  ": not made yet; the first run makes it as it leaves the factory, may be "
                  "opened\n";
    listed.openable = true;
    // As it leaves the factory: the product's identity.
    listed.doc = Doc(folderWord, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID, true, "not made yet");
    return listed;
  }
  const std::string where =
      folder.empty() ? std::string("(fresh, as it leaves the factory)") : "in " + folder;
  // Looking needs no more than reading, but a run keeps the unit's state in the folder.
  std::error_code notThere;
  // A path that exists but is no directory passes this check and is left to the attempt to make
  // the unit below. Search permission is needed along with reading and writing, as files in the
  // folder cannot be reached without it.
  if (!folder.empty() && std::filesystem::is_directory(folder, notThere) &&
      access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    // Taken at once, because the calls that build the text below could change errno.
    const std::string reason = std::strerror(errno);
    listed.line = "virtual unit " + where + ": cannot read and write in " + folder + " (" +
                  reason + "), cannot be opened\n";
    listed.doc = Unknown(folderWord, "cannot read and write in " + folder + " (" + reason + ")");
    return listed;
  }
  unsigned long holder = 0;
  // Checked before the unit is made, so that a folder in use is reported as busy. A holder of 0
  // means that the process is not known, and its number is left out.
  if (!folder.empty() && FolderLockHeld(folder, holder)) {
    listed.line = "virtual unit " + where + ": in use by another run" +
                  (holder ? " (process " + std::to_string(holder) + ")" : std::string()) +
                  ", may not be opened now\n";
    listed.doc = Unknown(folderWord, "in use by another run");
    return listed;
  }
  // Powered on for a moment, in virtual time, to see the identity its EEPROM gives it; only
  // looked at, so the folder is neither locked nor written.
  platform::VirtualTime time;
  virtualunit::UnitOptions options;
  if (!folder.empty()) options.stateFolder = folder;
  options.folderUse = virtualunit::UnitOptions::FolderUse::LookOnly;
  // A pointer, so that the unit can be made inside the try and used after it. It is declared after
  // the virtual time and so destroyed before it: the unit does not outlive its clock.
  std::unique_ptr<virtualunit::VirtualUnit> made;
  try {
    made = std::make_unique<virtualunit::VirtualUnit>(options);
  } catch (const virtualunit::StateError& error) {
    listed.line = "virtual unit " + where + ": " + error.what() + ", cannot be opened\n";
    listed.doc = Unknown(folderWord, error.what());
    return listed;
  }
  virtualunit::VirtualUnit& unit = *made;
  // The identity appears only after the unit has run for a while, so this must come before
  // Identity and Attached are asked. A unit that is still not attached afterwards is listed
  // without an identity.
  unit.RunUntilShown();
  const ezusb::DeviceIdentity identity = unit.Identity();
  if (!unit.Attached()) {
    listed.line = "virtual unit " + where + ": presents no identity\n";
    listed.doc = Unknown(folderWord, "presents no identity");
    return listed;
  }
  listed.line = "virtual unit " + where + ": " + IdentityText(identity.vendor, identity.product) +
                ", may be opened\n";
  listed.openable = true;
  listed.doc = Doc(folderWord, identity.vendor, identity.product, true, "");
  return listed;
}

const char* const kChooseNote =
    "  --unit and the name a line starts with (a port such as 1-4.2, bus:device such as "
    "001:007, a serial, a virtual unit's folder) chooses one of them, --all takes every one\n";

}  // namespace

// Describes the units of the kind in use. Only the search for real units can set the problem;
// virtual units come in the order VOXALON_UNIT names them, and one that cannot be opened still has
// its entry.
std::vector<UnitChoice::Listed> UnitChoice::Units(std::string& problem) {
  std::vector<Listed> units;
  switch (kind_) {
    case Kind::Real:
      return ListRealUnits(problem);
    case Kind::Test: {
      Listed listed;
      listed.selector = "test";
      listed.line = "test unit (VOXALON_UNIT=test): records what reaches it, may be opened\n";
      listed.openable = true;
      listed.doc = {"test", "", "test", true, ""};
      units.push_back(listed);
      return units;
    }
    case Kind::Virtual:
      break;
  }
  for (const std::string& folder : virtualFolders_) units.push_back(ListVirtualUnit(folder));
  return units;
}

// Tells whether the selector means this unit. The name the list shows always matches; beyond that,
// real units go by the driver's rules and virtual ones by folder, so that "units/a" and
// "./units/a" are the same unit.
bool UnitChoice::Names(const std::string& selector, const Listed& unit) const {
  if (selector == unit.selector) return true;
  if (kind_ == Kind::Real) return usbdriver::SelectorNames(selector, unit.found);
  // The word "virtual" stands for the fresh unit and matches only exactly, above. It is not taken
  // as a path, so it does not choose a kept unit whose folder happens to have that name.
  if (kind_ != Kind::Virtual || selector == "virtual" || unit.selector == "virtual") return false;
  std::error_code failed;
  // The weak form also accepts a path that does not exist yet, as with a unit whose folder the
  // first run will make. A path that cannot be resolved counts as no match.
  const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(selector), failed);
  if (failed) return false;
  const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(unit.selector), failed);
  return !failed && a == b;
}

// Returns 0 when the run may go on, or else the exit status, with the reason written to err. Only
// a virtual unit named by the selector changes anything here, namely the state folder.
int UnitChoice::Resolve(std::ostream& err, const std::string& program) {
  if (kind_ == Kind::Virtual && !selector_.empty()) {
    for (const std::string& folder : virtualFolders_) {
      // For a virtual unit Names looks only at the selector, so filling in that field is enough
      // and no unit has to be powered on just to compare names.
      Listed listed;
      listed.selector = folder.empty() ? "virtual" : folder;
      if (!Names(selector_, listed)) continue;
      stateFolder_ = folder;
      return 0;
    }
    err << program << ": no unit \"" << selector_ << "\" is attached (VOXALON_UNIT has";
    for (const std::string& folder : virtualFolders_)
      err << " " << (folder.empty() ? "virtual" : folder);
    err << ")\n";
    return kExitNoUnit;
  }
  if (kind_ == Kind::Test && !selector_.empty() && selector_ != "test") {
    err << program << ": no unit \"" << selector_ << "\" is attached (VOXALON_UNIT=test has "
        << "the test unit, \"test\")\n";
    return kExitNoUnit;
  }
  // A real unit named is found by the driver at its first open, which says when it is not there.
  if (!selector_.empty() || kind_ == Kind::Test) return 0;
  // A single virtual unit already has its folder from FromEnvironment.
  if (kind_ == Kind::Virtual && virtualFolders_.size() < 2) return 0;
  if (kind_ == Kind::Real) {
    std::vector<usbdriver::FoundUnit> found;
    std::string error;
    // Only the number of units matters here. A failed search also lets the run go on, and the
    // driver reports the trouble when it opens the unit.
    if (!usbdriver::FindUnits(found, false, error) || found.size() < 2) return 0;
  }
  std::string problem;
  const std::vector<Listed> units = Units(problem);
  // Units searches again, and a real unit may have been unplugged since the first count; with
  // fewer than two left there is nothing to choose.
  if (units.size() < 2) return 0;
  err << program << ": " << units.size()
      << " units are attached and none was chosen; nothing was run:\n";
  for (const Listed& unit : units) err << unit.line;
  err << kChooseNote;
  // A usage error and not a missing unit: the units are there, but the command line does not say
  // which.
  return kExitUsage;
}

std::string UnitChoice::KindWord() const {
  switch (kind_) {
    case Kind::Real: return "real";
    case Kind::Virtual: return "virtual";
    case Kind::Test: return "test";
  }
  return {};
}

// Prints the units, or just those the selector names, and returns whether at least one of the
// matching units can be opened. The second argument may be null when only the text is wanted.
bool UnitChoice::List(std::ostream& out, std::vector<ListedUnit>* listed) {
  std::string problem;
  const std::vector<Listed> units = Units(problem);
  out << problem;
  bool openable = false;
  bool shown = false;
  for (const Listed& unit : units) {
    if (!selector_.empty() && !Names(selector_, unit)) continue;
    out << unit.line;
    if (listed) listed->push_back(unit.doc);
    openable = openable || unit.openable;
    shown = true;
  }
  // With a problem reported this sentence is left out: an empty list then does not mean that no
  // unit is attached.
  if (kind_ == Kind::Real && units.empty() && problem.empty()) {
    out << "No unit attached (no USB device " << IdentityList() << ").\n";
  } else if (!selector_.empty() && !shown && !units.empty()) {
    out << "No unit \"" << selector_ << "\" is attached; there are:\n";
    // Shown only as help. These units are not added to the structured list and do not count as
    // openable, since none of them is the one asked for.
    for (const Listed& unit : units) out << unit.line;
  } else if (selector_.empty() && units.size() > 1) {
    out << kChooseNote;
  }
  return openable;
}

namespace {

// Padded to eight hex digits, so that leading zeros stay and two sums can be compared by eye. The
// cast gives the argument the type that %lx expects.
std::string Crc(const std::vector<std::uint8_t>& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(virtualunit::Crc32(bytes)));
  return text;
}

std::string JumpersWord(synthesizer::Jumpers jumpers) {
  return jumpers == synthesizer::Jumpers::Normal ? "normal" : "bootstrap";
}

}  // namespace

// Reads the state kept in a folder. On failure the error is set and a Kept with nothing filled in
// comes back, so a caller has to look at the error before using it.
UnitChoice::Kept UnitChoice::Read(const std::string& folder, std::string& error) {
  Kept kept;
  virtualunit::KeptUnit files;
  if (!virtualunit::ReadKeptUnit(folder, files, error)) return kept;
  kept.existed = files.eepromSaved;
  // A folder without a saved EEPROM counts as a new unit and is given the factory image, so the
  // summary counts only what differs from a unit as delivered.
  kept.eeprom = kept.existed ? files.eeprom : virtualunit::UnitOptions::FactoryImage();
  kept.modules.assign(files.synthesizer.flash.begin(), files.synthesizer.flash.end());
  kept.jumpers = JumpersWord(files.synthesizer.jumpers);
  return kept;
}

void UnitChoice::Summarise(std::ostream& out) const {
  std::string error;
  // Read back from the folder and not asked of the unit, so the summary tells what the next run
  // will find.
  const Kept after = Read(stateFolder_, error);
  out << "Virtual unit in " << stateFolder_ << " ("
      << (before_.existed ? "loaded from it" : "new unit, as it left the factory") << "):\n";
  if (!error.empty()) {
    out << "  cannot be read now: " << error << "\n";
    return;
  }
  // The EEPROM: how many bytes differ from what it held, and what it holds now.
  std::vector<std::uint8_t> old = before_.eeprom;
  // Brings the old contents to the new length, filled up with the erased value 0xFF. If 100 bytes
  // were kept before and 200 now, the added 100 count as changed only where they are not 0xFF.
  old.resize(after.eeprom.size(), 0xFF);
  std::size_t changed = 0, first = 0, last = 0;
  for (std::size_t at = 0; at < after.eeprom.size(); ++at) {
    if (old[at] == after.eeprom[at]) continue;
    // The counter is 0 only at the first difference, which fixes the start of the range; the end
    // moves with each one. Differences at 0x0008 and 0x0010 give "2 bytes changed (0x0008 to
    // 0x0010)", so bytes inside the range may be unchanged.
    if (changed++ == 0) first = at;
    last = at;
  }
  const std::vector<std::uint8_t> inUse = virtualunit::EepromInUse(after.eeprom);
  out << "  EEPROM: ";
  if (changed == 0) {
    out << "unchanged";
  } else {
    char range[48];
    std::snprintf(range, sizeof range, " (0x%04zx to 0x%04zx)", first, last);
    out << changed << " byte" << (changed == 1 ? "" : "s") << " changed" << range;
  }
  // The folder's file may hold the whole part or only its written start: its length is not
  // the part's size, so only the bytes in use are told.
  out << "; " << inUse.size() << " bytes in use, CRC-32 " << Crc(inUse) << "\n";
  for (std::size_t n = 0; n < after.modules.size(); ++n) {
    const std::vector<std::uint8_t>& now = after.modules[n];
    // A module beyond those known from before the run counts as changed. An empty module is passed
    // over only if it was empty before too, so one erased in this run is still told, with 0 bytes.
    const bool moved = n >= before_.modules.size() || now != before_.modules[n];
    if (now.empty() && !moved) continue;
    out << "  flash module " << n << ": " << now.size() << " bytes, CRC-32 " << Crc(now)
        << (moved ? "  (changed in this run)" : "") << "\n";
  }
  // A new unit has no earlier jumper setting to compare with, so the remark is made only when the
  // folder already held a unit.
  out << "  jumpers: " << after.jumpers
      << (after.jumpers != before_.jumpers && before_.existed ? "  (changed in this run)" : "")
      << "\n";
}
