#include "app/unit_choice.h"

#include <unistd.h>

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
      // A folder it cannot read stops the unit below, with the same message.
      std::string unreadable;
      if (!stateFolder_.empty()) before_ = Read(stateFolder_, unreadable);
      std::shared_ptr<virtualunit::VirtualUnit> unit;
      try {
        unit = std::make_shared<virtualunit::VirtualUnit>(options);
      } catch (const virtualunit::FolderUnavailable& error) {
        // No unit to open, as when none is plugged in.
        std::cerr << error.what() << "\n";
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
  if (kind_ == Kind::Virtual && !stateFolder_.empty()) Summarise(out);
  if (kind_ == Kind::Test) out << "What reached the test unit:\n" << testUnit_.log->Describe();
  platform::ClearDevices();
  virtualTime_.reset();
}

namespace {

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
    case usbdriver::UnitKind::BareChip:
      break;
  }
  return std::string(ids) +
         " EZ-USB chip, generic identity (no boot image of ours; for \"\\\\.\\ezusb-0\")";
}

ListedUnit Listed(std::string where, std::uint16_t vendor, std::uint16_t product, bool mayOpen,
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

#if VOXALON_LIST_WITH_LIBUSB
// "16d0:2001, 0547:1002 or 0547:2131", as lsusb and the udev rules write them.
std::string IdentityList() {
  std::string text;
  const std::size_t count = std::size(usbdriver::kUnitIdentities);
  for (std::size_t n = 0; n < count; ++n) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", usbdriver::kUnitIdentities[n].vendor,
                  usbdriver::kUnitIdentities[n].product);
    text += (n == 0 ? "" : n + 1 == count ? " or " : ", ") + std::string(ids);
  }
  return text;
}

// One rule a unit identity, as the packaged rules give them: a unit shows each of them in
// turn (blank, mid-job, with its boot image).
std::string UdevRules() {
  std::string rules;
  for (const usbdriver::UnitIdentity& identity : usbdriver::kUnitIdentities) {
    char rule[160];
    std::snprintf(rule, sizeof rule,
                  "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
                  "MODE=\"0660\", GROUP=\"plugdev\"\n",
                  identity.vendor, identity.product);
    rules += rule;
  }
  return rules;
}

bool ListRealUnits(std::ostream& out, std::vector<ListedUnit>* listed) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) {
    out << "USB cannot be reached (libusb does not start): no unit listed.\n";
    return false;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) {
    out << "USB devices cannot be listed: " << libusb_strerror(static_cast<libusb_error>(count))
        << ": no unit listed.\n";
    libusb_exit(context);
    return false;
  }
  int found = 0;
  bool openable = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
    if (!usbdriver::FindUnitIdentity(d.idVendor, d.idProduct)) continue;
    ++found;
    out << "bus " << static_cast<int>(libusb_get_bus_number(devices[i])) << " address "
        << static_cast<int>(libusb_get_device_address(devices[i])) << ": "
        << IdentityText(d.idVendor, d.idProduct);
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(devices[i], &handle);
    if (listed) {
      listed->push_back(Listed(
          "bus " + std::to_string(libusb_get_bus_number(devices[i])) + " address " +
              std::to_string(libusb_get_device_address(devices[i])),
          d.idVendor, d.idProduct, opened == 0,
          opened == 0 ? std::string()
                      : opened == LIBUSB_ERROR_ACCESS
                            ? std::string("this user may not open it")
                            : libusb_strerror(static_cast<libusb_error>(opened))));
    }
    if (opened == 0) {
      libusb_close(handle);
      out << ", may be opened\n";
      openable = true;
    } else if (opened == LIBUSB_ERROR_ACCESS) {
      out << ", this user may not open it\n  hint: udev rules such as\n" << UdevRules()
          << "  in /etc/udev/rules.d/70-voxalon.rules, then unplug the unit and plug it in "
             "again (and be in the group plugdev)\n";
    } else {
      out << ", cannot be opened: " << libusb_strerror(static_cast<libusb_error>(opened)) << "\n";
    }
  }
  libusb_free_device_list(devices, 1);
  libusb_exit(context);
  if (found == 0) {
    out << "No unit attached (no USB device " << IdentityList() << ").\n";
  }
  return openable;
}
#else
bool ListRealUnits(std::ostream& out, std::vector<ListedUnit>* listed) {
  out << "This build has no libusb: it cannot reach a real unit.\n";
  return false;
}
#endif

}  // namespace

std::string UnitChoice::KindWord() const {
  switch (kind_) {
    case Kind::Real: return "real";
    case Kind::Virtual: return "virtual";
    case Kind::Test: return "test";
  }
  return {};
}

bool UnitChoice::List(std::ostream& out, std::vector<ListedUnit>* listed) {
  switch (kind_) {
    case Kind::Real:
      return ListRealUnits(out, listed);
    case Kind::Test:
      out << "test unit (VOXALON_UNIT=test): records what reaches it, may be opened\n";
      if (listed) listed->push_back({"test", "", "test", true, ""});
      return true;
    case Kind::Virtual:
      break;
  }
  // As VOXALON_UNIT names it.
  const std::string folderWord =
      stateFolder_.empty() ? std::string("virtual") : "virtual:" + stateFolder_;
  if (!stateFolder_.empty() && !std::filesystem::exists(stateFolder_)) {
    out << "virtual unit in " << stateFolder_
        << ": not made yet; the first run makes it as it leaves the factory, may be opened\n";
    if (listed) {
      // As it leaves the factory: the product's identity.
      listed->push_back(Listed(folderWord, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID, true, "not made yet"));
    }
    return true;
  }
  const std::string where = stateFolder_.empty()
                                ? std::string("(fresh, as it leaves the factory)")
                                : "in " + stateFolder_;
  // Looking needs no more than reading, but a run keeps the unit's state in the folder.
  std::error_code notThere;
  if (!stateFolder_.empty() && std::filesystem::is_directory(stateFolder_, notThere) &&
      access(stateFolder_.c_str(), R_OK | W_OK | X_OK) != 0) {
    out << "virtual unit " << where << ": cannot read and write in " << stateFolder_ << " ("
        << std::strerror(errno) << "), cannot be opened\n";
    return false;
  }
  unsigned long holder = 0;
  if (!stateFolder_.empty() && FolderLockHeld(stateFolder_, holder)) {
    out << "virtual unit " << where << ": in use by another run"
        << (holder ? " (process " + std::to_string(holder) + ")" : std::string())
        << ", may not be opened now\n";
    if (listed) listed->push_back({folderWord, "", "unknown", false, "in use by another run"});
    return false;
  }
  // Powered on for a moment, in virtual time, to see the identity its EEPROM gives it; only
  // looked at, so the folder is neither locked nor written.
  platform::VirtualTime time;
  virtualunit::UnitOptions options;
  if (!stateFolder_.empty()) options.stateFolder = stateFolder_;
  options.folderUse = virtualunit::UnitOptions::FolderUse::LookOnly;
  std::unique_ptr<virtualunit::VirtualUnit> made;
  try {
    made = std::make_unique<virtualunit::VirtualUnit>(options);
  } catch (const virtualunit::StateError& error) {
    out << "virtual unit " << where << ": " << error.what() << ", cannot be opened\n";
    if (listed) listed->push_back({folderWord, "", "unknown", false, error.what()});
    return false;
  }
  virtualunit::VirtualUnit& unit = *made;
  unit.RunUntilShown();
  const ezusb::DeviceIdentity identity = unit.Identity();
  out << "virtual unit " << where << ": ";
  if (!unit.Attached()) {
    out << "presents no identity\n";
    if (listed) listed->push_back({folderWord, "", "unknown", false, "presents no identity"});
    return false;
  }
  out << IdentityText(identity.vendor, identity.product) << ", may be opened\n";
  if (listed) listed->push_back(Listed(folderWord, identity.vendor, identity.product, true, ""));
  return true;
}

namespace {

std::string Crc(const std::vector<std::uint8_t>& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(virtualunit::Crc32(bytes)));
  return text;
}

std::string JumpersWord(synthesizer::Jumpers jumpers) {
  return jumpers == synthesizer::Jumpers::Normal ? "normal" : "bootstrap";
}

}  // namespace

UnitChoice::Kept UnitChoice::Read(const std::string& folder, std::string& error) {
  Kept kept;
  virtualunit::KeptUnit files;
  if (!virtualunit::ReadKeptUnit(folder, files, error)) return kept;
  kept.existed = files.eepromSaved;
  kept.eeprom = kept.existed ? files.eeprom : virtualunit::UnitOptions::FactoryImage();
  kept.modules.assign(files.synthesizer.flash.begin(), files.synthesizer.flash.end());
  kept.jumpers = JumpersWord(files.synthesizer.jumpers);
  return kept;
}

void UnitChoice::Summarise(std::ostream& out) const {
  std::string error;
  const Kept after = Read(stateFolder_, error);
  out << "Virtual unit in " << stateFolder_ << " ("
      << (before_.existed ? "loaded from it" : "new unit, as it left the factory") << "):\n";
  if (!error.empty()) {
    out << "  cannot be read now: " << error << "\n";
    return;
  }
  // The EEPROM: how many bytes differ from what it held, and what it holds now.
  std::vector<std::uint8_t> old = before_.eeprom;
  old.resize(after.eeprom.size(), 0xFF);
  std::size_t changed = 0, first = 0, last = 0;
  for (std::size_t at = 0; at < after.eeprom.size(); ++at) {
    if (old[at] == after.eeprom[at]) continue;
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
    const bool moved = n >= before_.modules.size() || now != before_.modules[n];
    if (now.empty() && !moved) continue;
    out << "  flash module " << n << ": " << now.size() << " bytes, CRC-32 " << Crc(now)
        << (moved ? "  (changed in this run)" : "") << "\n";
  }
  out << "  jumpers: " << after.jumpers
      << (after.jumpers != before_.jumpers && before_.existed ? "  (changed in this run)" : "")
      << "\n";
}
