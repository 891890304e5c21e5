// voxalon-unit: makes, shows and faults the virtual unit kept in a folder, the folder that
// VOXALON_UNIT=virtual:FOLDER names for the utility.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "drivers/virtual/fault_file.h"
#include "drivers/virtual/kept_unit.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/synthesizer/synthesizer.h"
#include "platform/folder_lock.h"

namespace {

namespace fs = std::filesystem;
using virtualunit::FaultLine;

constexpr const char* kProgram = "voxalon-unit";

// The fixed result of 1 lets a command end with "return Fail(...)". The helpers that return bool
// call it for the message alone, so their callers return 1 without saying anything more.
int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return 1;
}

// digits is the least width, filled up with zeros, not a limit: Hex(0x104, 4) gives "0104". A
// 32-bit value needs eight digits at most, so the buffer holds the widths asked for here.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// On false the error has already been printed, so a caller just returns 1.
bool Write(const fs::path& path, const std::string& bytes) {
  std::string error;
  if (virtualunit::WriteWhole(path, bytes, error)) return true;
  Fail(error);
  return false;
}

// A holder of 0 adds nothing to the message, so no process number is made up.
std::string HolderText(unsigned long holder) {
  return holder ? " (process " + std::to_string(holder) + ")" : std::string();
}

// A change to the folder waits for no run: while one holds the unit, it is refused.
bool Hold(const fs::path& folder, FolderLock& lock) {
  unsigned long holder = 0;
  std::string error;
  // Two outcomes return from inside the switch. Failed breaks out to the lines below, where error
  // carries the reason from Take. The lock is the caller's object, since one made here would end
  // with this call.
  switch (lock.Take(folder.string(), holder, error)) {
    case FolderLock::Outcome::Taken:
      return true;
    case FolderLock::Outcome::HeldByAnother:
      Fail("the virtual unit in " + folder.string() + " is in use by another run" +
           HolderText(holder) + "; nothing was changed");
      return false;
    case FolderLock::Outcome::Failed:
      break;
  }
  Fail(error);
  return false;
}

// The checks come first: the folder is made if it is missing, the lock is taken, and a unit
// already there is refused unless replace is set. Then the files are written one by one until the
// first failure, which Write has already reported.
int Create(const fs::path& folder, const std::string& kind, bool replace) {
  std::error_code failure;
  // The error_code forms report through failure instead of throwing. Whether the folder could be
  // made is judged by is_directory on the next line, which also turns away a plain file of that
  // name.
  if (!fs::exists(folder, failure)) fs::create_directories(folder, failure);
  if (!fs::is_directory(folder, failure)) return Fail(folder.string() + " is not a folder");
  FolderLock lock;
  if (!Hold(folder, lock)) return 1;
  // Any one of these marks a unit. The test is made with the lock held, so another holder of the
  // lock cannot make a unit between this look and the writes.
  if (fs::exists(folder / "eeprom.txt", failure) || fs::exists(folder / "eeprom.bin", failure) ||
      fs::exists(folder / "flash", failure)) {
    if (!replace) return Fail(folder.string() + " already holds a unit; --replace makes a new one");
  }
  // A flash folder that exists already is no error to create_directories, so a replaced unit
  // passes here too.
  fs::create_directories(folder / "flash", failure);
  if (failure) return Fail("cannot create " + (folder / "flash").string() + ": " + failure.message());
  // The address and size of the part. This default serves both the factory and the blank kind; the
  // other two overwrite it below.
  std::string part = "0x51 16384\n";
  std::string content;
  if (kind == "factory") {
    const auto image = virtualunit::UnitOptions::FactoryImage();
    content.assign(image.begin(), image.end());
  } else if (kind == "blank-eeprom") {
    // Trailing 0xFF bytes do not count as in use, so show reports this content as erased.
    content.assign(16384, '\xFF');
  } else if (kind == "no-eeprom") {
    part = "none\n";
  } else {
    // Reached for eeprom-0x50, the one kind main can pass that is not named above.
    part = "0x50 256\n";
    content.assign(256, '\xFF');
  }
  if (!Write(folder / "eeprom.txt", part)) return 1;
  // A unit without a part keeps no eeprom.bin; with --replace one may be left from the unit
  // before. Removing a file that is not there is no error.
  if (kind == "no-eeprom") {
    fs::remove(folder / "eeprom.bin", failure);
  } else if (!Write(folder / "eeprom.bin", content)) {
    return 1;
  }
  // Empty files stand for erased modules, and they also overwrite the flash of a unit that is
  // being replaced.
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    if (!Write(virtualunit::ModulePath(folder, i), "")) return 1;
  if (!Write(folder / virtualunit::kJumpersFile, "normal\n")) return 1;
  // The faults and the last run belong to the unit that was here before, so they do not carry over
  // to the new one.
  fs::remove(folder / virtualunit::kFaultFile, failure);
  fs::remove(folder / "last-run.txt", failure);
  std::cout << "Made a unit in " << folder.string() << " (" << kind << ").\n";
  return 0;
}

bool ReadFaults(const fs::path& folder, std::vector<FaultLine>& lines) {
  std::string error;
  if (virtualunit::ReadFaultFile(folder, lines, error)) return true;
  Fail(error);
  return false;
}

// Without faults the file is removed, not left with its heading alone. A file that was missing
// anyway counts as success, so clearing an already clear unit works.
bool WriteFaults(const fs::path& folder, const std::vector<FaultLine>& lines) {
  std::error_code failure;
  if (lines.empty()) {
    fs::remove(folder / virtualunit::kFaultFile, failure);
    if (!failure) return true;
    Fail("cannot remove " + (folder / virtualunit::kFaultFile).string() + ": " + failure.message());
    return false;
  }
  std::string text = "# The virtual unit's faults, read at its power-on (voxalon-unit fault --help).\n";
  for (const FaultLine& line : lines) text += line.Format() + "\n";
  return Write(folder / virtualunit::kFaultFile, text);
}

void ListFaults(const std::vector<FaultLine>& lines) {
  if (lines.empty()) std::cout << "No faults.\n";
  for (const FaultLine& line : lines) std::cout << "  " << line.Format() << "\n";
}

// Decides which old lines a newly set fault replaces. Two endpoint-stall lines with different
// values stand side by side; for a name outside these two, the name alone decides, so setting it
// again with new values replaces the old line.
bool SameFault(const FaultLine& a, const FaultLine& b) {
  if (a.name != b.name) return false;
  // Endpoints are faulted one by one.
  if (a.name == "endpoint-stall" || a.name == "endpoint-nak") return a.values == b.values;
  return true;
}

// A usage text begins with the fault's name, so cutting at the first blank turns "NAME KEY VALUE"
// into "NAME". Without a blank, find gives npos and substr keeps the whole text.
std::string KnownFaults() {
  std::string names;
  for (const auto& [usage, help] : virtualunit::FaultNames())
    names += (names.empty() ? "" : ", ") + usage.substr(0, usage.find(' '));
  return names;
}

// A change reads the whole list, alters it in memory and writes it back; an error on the way
// returns before the write, so the file stays as it was.
int Fault(const fs::path& folder, const std::string& action, const std::vector<std::string>& words) {
  if (!fs::is_directory(folder)) return Fail(folder.string() + " is not a unit's folder");
  FolderLock lock;
  // list takes no lock and so works while a run holds the unit. For a change the lock comes before
  // the read, or two changes at once could each write back a list without the other's fault.
  if (action != "list" && !Hold(folder, lock)) return 1;
  std::vector<FaultLine> lines;
  if (!ReadFaults(folder, lines)) return 1;
  if (action == "list") {
    ListFaults(lines);
    return 0;
  }
  if (action == "set") {
    FaultLine line;
    std::string error;
    if (!virtualunit::LineFromWords(words, line, error)) return Fail(error);
    // The old line is dropped and the new one added at the end, so a fault that is set again moves
    // to the last place.
    std::erase_if(lines, [&](const FaultLine& old) { return SameFault(old, line); });
    lines.push_back(line);
  } else {
    // This branch is clear: main lets no action through but set, clear and list.
    if (words.size() > 1) return Fail("clear takes one fault name at most");
    if (!words.empty() && !virtualunit::IsFaultName(words[0]))
      return Fail("unknown fault \"" + words[0] + "\"; the faults are " + KnownFaults());
    const size_t before = lines.size();
    if (words.empty())
      lines.clear();
    else
      std::erase_if(lines, [&](const FaultLine& old) { return old.name == words[0]; });
    // Clearing a known fault that is not set is an error, told by the unchanged size, while a bare
    // clear succeeds even on an empty list.
    if (!words.empty() && lines.size() == before) return Fail("no fault " + words[0] + " is set");
  }
  if (!WriteFaults(folder, lines)) return 1;
  ListFaults(lines);
  return 0;
}

// The position is written as it comes; main has already limited it to normal or bootstrap.
int Jumpers(const fs::path& folder, const std::string& position) {
  if (!fs::is_directory(folder)) return Fail(folder.string() + " is not a unit's folder");
  FolderLock lock;
  if (!Hold(folder, lock)) return 1;
  if (!Write(folder / "jumpers.txt", position + "\n")) return 1;
  std::cout << "Jumpers " << position << " (read at the synthesizer's next reset).\n";
  return 0;
}

std::string Described(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "erased";
  return std::to_string(bytes.size()) + " bytes, CRC-32 " + Hex(virtualunit::Crc32(bytes), 8);
}

// Powers a unit on from the folder to learn what the host would see, but takes the flash and
// jumpers straight from the files.
int Show(const fs::path& folder) {
  if (!fs::is_directory(folder)) return Fail(folder.string() + " is not a unit's folder");
  // Only looked at: a run may hold the folder meanwhile.
  virtualunit::UnitOptions options;
  options.stateFolder = folder;
  options.folderUse = virtualunit::UnitOptions::FolderUse::LookOnly;
  unsigned long holder = 0;
  // Asks about the lock without keeping it, so show neither waits for a run nor refuses because of
  // one.
  const bool held = FolderLockHeld(folder.string(), holder);
  std::unique_ptr<virtualunit::VirtualUnit> unit;
  try {
    unit = std::make_unique<virtualunit::VirtualUnit>(options);
  } catch (const virtualunit::StateError& error) {
    return Fail(error.what());
  }
  std::cout << "Unit in " << folder.string() << "\n";
  if (held) std::cout << "  in use:       by another run" << HolderText(holder) << "\n";
  // The host enumerates the unit in its own time, so the unit is run up to that point before its
  // identity is read.
  unit->RunUntilShown();
  const ezusb::DeviceIdentity identity = unit->Identity();
  const char* path = virtualunit::IsProductIdentity(identity)   ? "\\\\.\\dadar-0, the product driver"
                     : virtualunit::IsGenericIdentity(identity) ? "\\\\.\\ezusb-0, the generic driver"
                                                                : "no driver of the utility";
  std::cout << "  at power-on:  vendor " << Hex(identity.vendor, 4) << " product "
            << Hex(identity.product, 4) << " release " << Hex(identity.release, 4) << ", opened as "
            << path << "\n";
  unit->WithChip([](ezusb::Chip& chip, eeprom::Eeprom* part) {
    if (!part) {
      std::cout << "  EEPROM:       none fitted\n";
      // Leaves the lambda alone; the flash, jumpers and faults are still printed.
      return;
    }
    // The sum below covers the bytes in use, so the erased rest of the part does not enter into
    // it.
    const std::vector<uint8_t> inUse = virtualunit::EepromInUse(part->Content());
    std::cout << "  EEPROM:       " << part->Content().size() << " bytes at 0x"
              << Hex(part->DeviceAddress(), 2) << ", ";
    if (inUse.empty()) {
      std::cout << "erased";
    } else {
      std::cout << inUse.size() << " in use, CRC-32 " << Hex(virtualunit::Crc32(inUse), 8);
    }
    // Indexed by the number of chip.Boot(), so the texts have to keep the order of that
    // enumeration, and a new value there needs a text here.
    const char* boot[] = {"no EEPROM answers", "not a boot image", "identity only",
                          "a boot program"};
    std::cout << " (" << boot[static_cast<int>(chip.Boot())] << ")\n";
  });
  // The flash and the jumpers as the folder holds them, read as the utility's summary reads
  // them: what is missing, a run makes as the unit leaves the factory (erased, normal).
  virtualunit::KeptUnit kept;
  std::string error;
  if (!virtualunit::ReadKeptUnit(folder, kept, error)) return Fail(error);
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    std::cout << "  flash module " << i << ": "
              << Described(kept.synthesizer.flash[static_cast<size_t>(i)]) << "\n";
  std::cout << "  jumpers:      "
            << (kept.synthesizer.jumpers == synthesizer::Jumpers::Normal ? "normal" : "bootstrap")
            << "\n";
  std::vector<FaultLine> lines;
  virtualunit::ReadFaultFile(folder, lines, error);
  std::cout << "  faults:      " << (lines.empty() ? " none" : "") << "\n";
  for (const FaultLine& line : lines) std::cout << "    " << line.Format() << "\n";
  std::ifstream lastRun(folder / "last-run.txt");
  std::string word;
  uint64_t ms = 0;
  // Expects a word and then a number. If the file is missing or reads otherwise, the extraction
  // fails and the line is left out.
  if (lastRun >> word >> ms) std::cout << "  last run:     ended at " << ms << " ms of unit time\n";
  return 0;
}

// Built from the same table as KnownFaults, so the help and the error for an unknown fault name
// the same faults.
std::string FaultHelp() {
  std::string text = "Faults (NAME [KEY VALUE]...):\n";
  for (const auto& [usage, help] : virtualunit::FaultNames()) text += "  " + usage + "\n      " + help + "\n";
  return text;
}

}  // namespace

// The options write into locals of main during the parse, and the subcommands share one folder
// variable, which works because require_subcommand(1) admits exactly one of them.
int main(int argc, char** argv) {
  CLI::App app{"Makes, shows and faults a virtual Voxalon USB kept in a folder "
               "(VOXALON_UNIT=virtual:FOLDER)."};
  app.name(kProgram);
  app.require_subcommand(1);
  // The two literals are joined at compile time, so VOXALON_VERSION has to be defined as a quoted
  // string.
  app.set_version_flag("--version", "voxalon-unit " VOXALON_VERSION);

  std::string folder;
  auto* create = app.add_subcommand("create", "make a unit in FOLDER");
  create->add_option("folder", folder, "the unit's folder")->required();
  bool blank = false, none = false, small = false, factory = false, replace = false;
  create->add_flag("--factory", factory, "the EEPROM holds the factory boot image (the default)");
  create->add_flag("--blank-eeprom", blank, "an erased 16 KiB EEPROM at 0x51");
  create->add_flag("--no-eeprom", none, "no EEPROM fitted");
  create->add_flag("--eeprom-0x50", small, "an erased 256-byte EEPROM at 0x50 only");
  create->add_flag("--replace", replace, "replace a unit the folder already holds");

  auto* show = app.add_subcommand("show", "what the unit in FOLDER holds and will present");
  show->add_option("folder", folder, "the unit's folder")->required();

  std::string position;
  auto* jumpers = app.add_subcommand("jumpers", "set the synthesizer's jumpers");
  jumpers->add_option("folder", folder, "the unit's folder")->required();
  jumpers->add_option("position", position, "normal or bootstrap")
      ->required()
      ->check(CLI::IsMember({"normal", "bootstrap"}));

  std::string action;
  std::vector<std::string> words;
  auto* fault = app.add_subcommand("fault", "set, clear or list the unit's faults");
  fault->add_option("folder", folder, "the unit's folder")->required();
  // Not required, so "fault FOLDER" on its own parses, and the empty action becomes list further
  // down.
  fault->add_option("action", action, "set NAME [KEY VALUE]..., clear [NAME] or list")
      ->check(CLI::IsMember({"set", "clear", "list"}));
  fault->add_option("words", words, "the fault");
  fault->footer(FaultHelp());

  // On a parse error, --help or --version this macro returns from main with the library's exit
  // code, so the code below sees a checked command line.
  CLI11_PARSE(app, argc, argv);

  if (*create) {
    // Each flag counts as 0 or 1, so --blank-eeprom with --no-eeprom makes 2 and is refused. No
    // flag at all makes 0 and falls through to factory below.
    if (factory + blank + none + small > 1)
      return Fail("choose one of --factory, --blank-eeprom, --no-eeprom and --eeprom-0x50");
    const std::string kind = blank ? "blank-eeprom" : none ? "no-eeprom" : small ? "eeprom-0x50" : "factory";
    return Create(folder, kind, replace);
  }
  if (*show) return Show(folder);
  if (*jumpers) return Jumpers(folder, position);
  if (action.empty()) action = "list";
  // Refused here because Fault does not look at the words when it lists.
  if (action == "list" && !words.empty()) return Fail("list takes nothing more");
  return Fault(folder, action, words);
}
