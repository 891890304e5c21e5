#include "drivers/virtual/virtual_unit.h"

#include "contract/identity.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"
#include "platform/diagnostics.h"
#include "platform/durable_file.h"

#include <sstream>

namespace virtualunit {

namespace {
constexpr const char* kEepromFile = "eeprom.bin";
constexpr const char* kEepromPartFile = "eeprom.txt";
constexpr const char* kLastRunFile = "last-run.txt";
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kRunOnMs = 200;

std::filesystem::file_type TypeOf(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::status(path, ignored).type();
}

// For a file the caller has found there.
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  bool present = false;
  std::string error;
  if (!ReadStateFile(path, kAnySize, bytes, present, error)) throw StateError(error);
  if (!present) throw StateError(path.string() + " is not a regular file");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

eeprom::Options UnitOptions::DefaultEeprom() {
  eeprom::Options options;
  options.size = 16 * 1024;
  options.addressBytes = 2;
  return options;
}

std::vector<uint8_t> UnitOptions::FactoryImage() {
  return bootimage::BootImageFrom(Dezur_Or, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID,
                                  VOXALON_BOOT_RELEASE);
}

bool IsProductIdentity(const ezusb::DeviceIdentity& identity) {
  return identity.vendor == VOXALON_VENDOR_ID && identity.product == VOXALON_PRODUCT_ID;
}

// Exactly the chip maker's identities this utility serves: another device of that vendor is
// no unit of ours and is never offered to the generic driver's path.
bool IsGenericIdentity(const ezusb::DeviceIdentity& identity) {
  return identity.vendor == EZUSB_VENDOR_ID && (identity.product == EZUSB_BARE_PRODUCT_ID ||
                                                identity.product == EZUSB_LOADER_PRODUCT_ID);
}

VirtualUnit::VirtualUnit(UnitOptions options)
    : options_(std::move(options)),
      chip_(std::make_unique<ezusb::Chip>(ezusb::ChipOptions{.idleSkip = options_.idleSkip})),
      host_(*chip_),
      powerOnNs_(platform::NowNs()),
      reachedNs_(powerOnNs_) {
  std::vector<uint8_t> content = options_.eepromContent;
  synthesizer_ = std::make_unique<synthesizer::CabledSynthesizer>(*chip_, options_.synthesizer);
  if (options_.stateFolder) ReadStateFolder();
  if (options_.eepromFitted) {
    eeprom_ = std::make_unique<eeprom::Eeprom>(options_.eeprom);
    if (options_.stateFolder) {
      const auto path = *options_.stateFolder / kEepromFile;
      if (TypeOf(path) != std::filesystem::file_type::not_found) {
        const std::string saved = ReadSmallFile(path);
        if (saved.size() > options_.eeprom.size)
          throw StateError(path.string() + " holds " + std::to_string(saved.size()) +
                           " bytes, more than the EEPROM's " + std::to_string(options_.eeprom.size));
        content.assign(saved.begin(), saved.end());
      }
    }
    eeprom_->Load(content);
    eeprom_->SetWriteProtected(options_.eeprom.writeProtected || options_.faults.eepromWriteProtected);
    eeprom_->SetNeverAcknowledges(options_.eeprom.neverAcknowledges ||
                                  options_.faults.eepromNeverAcknowledges);
    chip_->AttachI2c(eeprom_.get());
  }
  ApplyFaults();
  if (Keeps()) {
    OpenFollowingFiles();
    // Each change reaches the folder as it happens, as a real unit holds it at any moment.
    if (eeprom_) eeprom_->SetWriteListener([this] { SaveEeprom(); });
    synthesizer_->Model().SetFlashListener([this](int index) { SaveModule(index); });
  }
  chip_->PowerOn();
  synthesizer_->PowerOn();  // on the chip's restarted clock
  BeginEnumeration();
}

// Everything is read and checked before anything runs, so a folder the unit cannot use stops
// the job before it starts and nothing in it is overwritten.
void VirtualUnit::ReadStateFolder() {
  const std::filesystem::path& folder = *options_.stateFolder;
  const bool own = options_.folderUse == UnitOptions::FolderUse::Own;
  std::error_code failure;
  if (own && TypeOf(folder) == std::filesystem::file_type::not_found)
    std::filesystem::create_directories(folder, failure);
  const std::filesystem::file_type type = TypeOf(folder);
  if (type != std::filesystem::file_type::directory) {
    throw FolderUnavailable(
        "the virtual unit's folder " + folder.string() +
        (type == std::filesystem::file_type::regular ? " is a file, not a folder"
                                                     : " is not a folder") +
        (failure ? ": " + failure.message() : std::string()));
  }
  if (own) {
    // Before anything in the folder is read or written: a second run leaves it as it is.
    unsigned long holder = 0;
    std::string error;
    switch (folderLock_.Take(folder.string(), holder, error)) {
      case FolderLock::Outcome::Taken:
        break;
      case FolderLock::Outcome::HeldByAnother:
        throw FolderUnavailable("the virtual unit in " + folder.string() +
                                " is in use by another run" +
                                (holder ? " (process " + std::to_string(holder) + ")" : "") +
                                "; nothing in it was touched");
      case FolderLock::Outcome::Failed:
        throw StateError(error);
    }
    std::filesystem::create_directories(folder / "flash", failure);
  }
  const std::filesystem::file_type flash = TypeOf(folder / "flash");
  if (flash != std::filesystem::file_type::directory &&
      (own || flash != std::filesystem::file_type::not_found))
    throw StateError((folder / "flash").string() + " is not a folder");
  if (own) {
    for (const auto& place : {folder, folder / "flash"})
      if (!CanCreateFileIn(place.string())) throw StateError("cannot write in " + place.string());
  }
  const auto partPath = folder / kEepromPartFile;
  if (TypeOf(partPath) != std::filesystem::file_type::not_found) {
    std::istringstream words(ReadSmallFile(partPath));
    std::string where;
    uint32_t size = 0;
    words >> where;
    if (where == "none") {
      options_.eepromFitted = false;
    } else if ((where == "0x50" || where == "0x51") && (words >> size) && size >= 1 &&
               size <= (where == "0x50" ? 256u : 65536u)) {
      options_.eepromFitted = true;
      options_.eeprom.addressBytes = where == "0x50" ? 1 : 2;
      options_.eeprom.deviceAddress = where == "0x50" ? 0x50 : 0x51;
      options_.eeprom.size = size;
    } else {
      throw StateError(partPath.string() +
                       ": expected \"none\", \"0x50 SIZE\" (1 to 256) or \"0x51 SIZE\" (1 to 65536)");
    }
  }
  std::string error;
  if (!LoadSynthesizerState(folder, synthesizer_->Model(), error)) throw StateError(error);
  std::vector<FaultLine> lines;
  if (!ReadFaultFile(folder, lines, error)) throw StateError(error);
  if (!lines.empty()) {
    // The file's faults join those given in the options.
    FaultPlan plan = PlanFrom(lines);
    FaultPlan& faults = options_.faults;
    faults.seed = plan.seed;
    faults.eepromWriteProtected |= plan.eepromWriteProtected;
    faults.eepromNeverAcknowledges |= plan.eepromNeverAcknowledges;
    faults.i2cBusStuck |= plan.i2cBusStuck;
    if (plan.unplug) faults.unplug = plan.unplug;
    faults.endpoints.insert(faults.endpoints.end(), plan.endpoints.begin(), plan.endpoints.end());
    if (plan.hangAtMs) faults.hangAtMs = plan.hangAtMs;
    if (plan.hangAtRequest) faults.hangAtRequest = plan.hangAtRequest;
    synthesizer::Faults& mine = synthesizer_->Model().GetFaults();
    const synthesizer::Faults& theirs = plan.synthesizer;
    mine.silent |= theirs.silent;
    mine.flashNeverFinishes |= theirs.flashNeverFinishes;
    if (theirs.unplugAtByte) mine.unplugAtByte = theirs.unplugAtByte;
    if (theirs.slowStartClocks) mine.slowStartClocks = theirs.slowStartClocks;
    auto join = [](synthesizer::LineFaults& a, const synthesizer::LineFaults& b) {
      if (b.dropEvery) a.dropEvery = b.dropEvery;
      if (b.corruptEvery) a.corruptEvery = b.corruptEvery;
      if (b.dropRate > 0) a.dropRate = b.dropRate;
      if (b.corruptRate > 0) a.corruptRate = b.corruptRate;
    };
    join(mine.received, theirs.received);
    join(mine.sent, theirs.sent);
    mine.seed = plan.seed;
    synthesizer_->Model().Reseed(plan.seed);
  }
}

void VirtualUnit::ApplyFaults() {
  const FaultPlan& faults = options_.faults;
  if (faults.i2cBusStuck) chip_->Bus().SetStuck(true);
  host_.SetEndpointFaults(faults.endpoints);
  if (faults.unplug && faults.unplug->atMs) unplugAtNs_ = powerOnNs_ + *faults.unplug->atMs * kNsPerMs;
  if (faults.hangAtMs) hangAtNs_ = powerOnNs_ + *faults.hangAtMs * kNsPerMs;
}

VirtualUnit::~VirtualUnit() { FlushEeprom(); }

void VirtualUnit::ReportSaveError(const std::string& error) {
  if (saveErrorReported_) return;
  saveErrorReported_ = true;
  platform::Diagnose("virtual unit: " + error + "; the unit's folder no longer follows the unit");
}

// A new folder gets the whole unit as it leaves the factory, so that it always shows what the
// unit holds; every file that follows the unit is whole before the unit runs.
void VirtualUnit::OpenFollowingFiles() {
  const std::filesystem::path& folder = *options_.stateFolder;
  std::string error;
  if (eeprom_ && !eepromFile_.Open(folder / kEepromFile, eeprom_->Content(), error))
    throw StateError(error);
  for (int i = 0; i < synthesizer::kModuleCount; ++i) {
    FollowingFile& file = moduleFiles_[static_cast<size_t>(i)];
    if (!file.Open(ModulePath(folder, i), synthesizer_->Model().Module(i), error))
      throw StateError(error);
  }
  if (TypeOf(folder / kJumpersFile) == std::filesystem::file_type::not_found &&
      !SaveSynthesizerJumpers(folder, synthesizer_->Model(), error))
    throw StateError(error);
}

// The first byte decides what the chip does at its next power-on, so a write cycle that changes
// it reaches the disk, and every byte written before it reaches the disk first: a crash of the
// machine then never leaves that byte with older bytes behind it. The cycles between reach the
// file as they happen and the disk at the end of the run or a power loss: a flush for each of
// them would make an update of a whole EEPROM several times slower in fast time.
void VirtualUnit::SaveEeprom() {
  if (!Keeps() || !eeprom_) return;
  const auto& content = eeprom_->Content();
  const auto& held = eepromFile_.Held();
  const bool boot = !content.empty() && (held.empty() || held[0] != content[0]);
  std::string error;
  if ((boot && !eepromFile_.Flush(error)) || !eepromFile_.Follow(content, error) ||
      (boot && !eepromFile_.Flush(error)))
    ReportSaveError(error);
}

void VirtualUnit::FlushEeprom() {
  if (!Keeps() || !eeprom_) return;
  std::string error;
  if (!eepromFile_.Flush(error)) ReportSaveError(error);
}

// A module changes seldom (erased, programmed, cut short) and each change reaches the disk.
void VirtualUnit::SaveModule(int index) {
  if (!Keeps()) return;
  FollowingFile& file = moduleFiles_[static_cast<size_t>(index)];
  std::string error;
  if (!file.Follow(synthesizer_->Model().Module(index), error) || !file.Flush(error))
    ReportSaveError(error);
}

void VirtualUnit::SaveState() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!Keeps()) return;
  std::string first;
  auto saved = [&first](bool ok, const std::string& error) {
    if (!ok && first.empty()) first = error;
  };
  std::string error;
  for (int i = 0; i < synthesizer::kModuleCount; ++i) {
    FollowingFile& file = moduleFiles_[static_cast<size_t>(i)];
    saved(file.Rewrite(synthesizer_->Model().Module(i), error), error);
  }
  saved(SaveSynthesizerJumpers(*options_.stateFolder, synthesizer_->Model(), error), error);
  if (eeprom_) saved(eepromFile_.Rewrite(eeprom_->Content(), error), error);
  if (!first.empty()) ReportSaveError(first);
}

std::uint64_t VirtualUnit::TimeReached() {
  std::lock_guard<std::mutex> hold(lock_);
  return reachedNs_;
}

void VirtualUnit::Identify(ezusb::Outcome outcome, const std::vector<uint8_t>& descriptor) {
  ezusb::DeviceIdentity identity;
  if (outcome == ezusb::Outcome::Done && ezusb::ParseDeviceDescriptor(descriptor, identity))
    identity_ = identity;
}

// What a host does when a device attaches, after the chip's power-on load or the firmware's
// reconnect: it resets the device and reads its device descriptor through the host engine at
// the frames, in the host's time; the device shows once that is through. The power-on load
// runs ahead of the host's clock with the 8051 held, and the chip connects at its end, so the
// host meets the device only after the load's time on the two-wire bus.
void VirtualUnit::BeginEnumeration() {
  if (enumerating_) host_.Withdraw(&enumeration_);
  enumerating_ = false;
  chipAttachments_ = chip_->Attachments();
  if (!chip_->Connected()) {
    ++attachment_;
    return;
  }
  chip_->HostBusReset();
  enumeration_ = Transfer{};
  enumeration_.kind = Transfer::Kind::ControlIn;
  enumeration_.setup = ezusb::kGetDeviceDescriptor;
  enumeration_.hostOwn = true;
  host_.Submit(&enumeration_);
  enumerating_ = true;
}

void VirtualUnit::EndEnumeration() {
  enumerating_ = false;
  ++attachment_;
  Identify(enumeration_.outcome, enumeration_.data);
  platform::NotifyDevice();
}

void VirtualUnit::NoteFault() {
  if (faultReported_) return;
  faultReported_ = true;
  const auto& fault = chip_->Cpu().LastFault();
  platform::Diagnose("virtual unit: the controller stopped: " + fault.message);
  // Held, the chip's time still runs, so the host's requests end in their time-outs.
  chip_->Cpu().SetHeld(true);
}

// The unit loses its power with the cable: the chip and the synthesizer stop where they are;
// what the EEPROM and the flash hold stays.
void VirtualUnit::PowerOff(uint64_t ns) {
  powered_ = false;
  FlushEeprom();
  earlierResets_ += synthesizer_->Model().Resets();
  synthesizer_->Model().PowerOff();
  host_.FailAll(ezusb::Outcome::NoDevice);
  enumerating_ = false;
  const auto& unplug = options_.faults.unplug;
  if (unplug && unplug->replugAfterMs) replugAtNs_ = ns + *unplug->replugAfterMs * kNsPerMs;
  platform::NotifyDevice();
}

void VirtualUnit::PowerUp(uint64_t ns) {
  powerOnNs_ = ns;
  lastFrame_ = ~uint64_t{0};
  chip_->PowerOn();
  synthesizer_->PowerOn();
  powered_ = true;
  BeginEnumeration();
  platform::NotifyDevice();
}

std::optional<uint64_t> VirtualUnit::NextPlannedNs() const {
  std::optional<uint64_t> next;
  for (const auto& at : {unplugAtNs_, replugAtNs_, hangAtNs_})
    if (at && (!next || *at < *next)) next = at;
  return next;
}

void VirtualUnit::ApplyPlanned(uint64_t ns) {
  if (hangAtNs_ && *hangAtNs_ <= ns) {
    hangAtNs_.reset();
    if (powered_) chip_->Hang();
  }
  if (unplugAtNs_ && *unplugAtNs_ <= ns) {
    unplugAtNs_.reset();
    if (powered_) PowerOff(ns);
  }
  if (replugAtNs_ && *replugAtNs_ <= ns) {
    replugAtNs_.reset();
    if (!powered_) PowerUp(ns);
  }
}

std::uint64_t VirtualUnit::RunUntil(std::uint64_t targetNs) {
  std::lock_guard<std::mutex> hold(lock_);
  for (;;) {
    const std::optional<uint64_t> planned = NextPlannedNs();
    const uint64_t stop = planned && *planned <= targetNs ? *planned : targetNs;
    const uint64_t reached = powered_ ? RunChip(stop) : stop;
    reachedNs_ = std::max(reachedNs_, reached);
    if (reached < stop) return reached;  // a transfer finished
    if (planned && *planned <= stop) {
      // The host sees it at once: a cable pulled or plugged in, a controller gone quiet.
      ApplyPlanned(stop);
      return stop;
    }
    if (stop >= targetNs) return targetNs;
  }
}

uint64_t VirtualUnit::RunChip(uint64_t targetNs) {
  const uint64_t target = ChipClockFor(targetNs);
  while (chip_->Now() < target) {
    if (!host_.Pending()) {
      if (chip_->RunThrough(target) == ezusb::RunResult::Fault) NoteFault();
      continue;
    }
    // While the host only meets refusals that the device alone can end, the frames go by
    // without the host's look up to the device's next change, or to a frame before a stall
    // limit (an instruction may end a few clocks past a frame). Looking at each would change
    // nothing: with idle skipping off, it does, as the check of the two against each other.
    if (host_.Waiting() && chip_->Cpu().IdleSkip()) {
      const uint64_t limit = host_.StallLimit();
      const uint64_t beforeLimit =
          limit >= 2 * ezusb::kClocksPerFrame
              ? (limit - ezusb::kClocksPerFrame) / ezusb::kClocksPerFrame * ezusb::kClocksPerFrame
              : 0;
      const uint64_t until = std::min(target, beforeLimit);
      if (until > chip_->Now()) {
        const ezusb::RunResult result = chip_->RunUntil(until);
        if (result == ezusb::RunResult::Fault) NoteFault();
        if (result != ezusb::RunResult::ClockReached) host_.DeviceChanged();
        continue;
      }
    }
    // Transfers move at frame boundaries.
    uint64_t frame = (chip_->Now() + ezusb::kClocksPerFrame - 1) / ezusb::kClocksPerFrame *
                     ezusb::kClocksPerFrame;
    if (frame == lastFrame_) frame += ezusb::kClocksPerFrame;
    if (frame > target) {
      if (chip_->RunThrough(target) == ezusb::RunResult::Fault) NoteFault();
      continue;
    }
    if (chip_->RunThrough(frame) == ezusb::RunResult::Fault) {
      NoteFault();
      continue;
    }
    lastFrame_ = frame;
    const bool finished = host_.ServeFrame();
    if (host_.CablePulled()) {
      PowerOff(NsForChipClock(chip_->Now()));
      return NsForChipClock(frame);
    }
    if (enumerating_ && enumeration_.finished) EndEnumeration();
    if (chip_->Attachments() != chipAttachments_) BeginEnumeration();
    if (finished) {
      platform::NotifyDevice();
      return NsForChipClock(chip_->Now());
    }
  }
  if (chip_->Attachments() != chipAttachments_) BeginEnumeration();
  return targetNs;
}

bool VirtualUnit::Carry(Transfer& transfer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!powered_ || !chip_->Connected() || enumerating_) return false;
    if (options_.onRequest) options_.onRequest(*chip_);
    ++requests_;
    const FaultPlan& faults = options_.faults;
    if (faults.hangAtRequest && *faults.hangAtRequest == requests_) chip_->Hang();
    const bool counted = faults.unplug && faults.unplug->atRequest &&
                         (!faults.unplug->code || ((transfer.kind == Transfer::Kind::ControlOut ||
                                                    transfer.kind == Transfer::Kind::ControlIn) &&
                                                   transfer.setup.request == *faults.unplug->code));
    if (counted && *faults.unplug->atRequest == ++unplugRequests_) {
      if (faults.unplug->afterBytes == 0) {
        PowerOff(platform::NowNs());
        return false;
      }
      host_.CutAfter(&transfer, faults.unplug->afterBytes);
    }
    host_.Submit(&transfer);
  }
  platform::NotifyDevice();
  // The host gives up only when the unit stopped making progress (the host side ends such a
  // transfer itself); this bound is the last resort behind it.
  const bool finished = platform::WaitForDevice(
      [&] {
        std::lock_guard<std::mutex> hold(lock_);
        return transfer.finished;
      },
      600ull * 1000 * 1000 * 1000);
  std::lock_guard<std::mutex> hold(lock_);
  if (!finished) host_.Withdraw(&transfer);
  return transfer.finished && transfer.outcome == ezusb::Outcome::Done;
}

ezusb::DeviceIdentity VirtualUnit::Identity() {
  std::lock_guard<std::mutex> hold(lock_);
  return identity_;
}

bool VirtualUnit::Attached() {
  std::lock_guard<std::mutex> hold(lock_);
  return powered_ && chip_->Connected() && !enumerating_;
}

std::uint32_t VirtualUnit::Attachment() {
  std::lock_guard<std::mutex> hold(lock_);
  return attachment_;
}

bool VirtualUnit::OutForGood() {
  std::lock_guard<std::mutex> hold(lock_);
  return !powered_ && !replugAtNs_;
}

bool VirtualUnit::RunUntilShown() {
  const uint64_t bound = TimeReached() + kShowsWithinNs;
  for (uint64_t ns = TimeReached(); !Attached() && !OutForGood() && ns < bound;) ns = RunUntil(bound);
  return Attached();
}

void VirtualUnit::NoteLastRun() {
  if (!Keeps()) return;
  // The host's clock: in virtual time, how long the job took.
  const uint64_t ended = platform::NowNs();
  // The unit goes on after the host lets go: the last bytes sent still reach the synthesizer.
  RunUntil(ended + kRunOnMs * kNsPerMs);
  std::lock_guard<std::mutex> hold(lock_);
  FlushEeprom();
  const synthesizer::Synthesizer& s = synthesizer_->Model();
  std::string text = "unit-time-ms " + std::to_string(ended / kNsPerMs) + "\n";
  text += "synthesizer-mode " + std::string(synthesizer::ModeName(s.CurrentMode())) + "\n";
  text += "synthesizer-monitor-latched " + std::to_string(s.MonitorLatched()) + "\n";
  text += "synthesizer-resets " + std::to_string(earlierResets_ + s.Resets()) + "\n";
  text += "synthesizer-monitors-loaded " + std::to_string(s.MonitorsLoaded()) + "\n";
  std::string error;
  if (!WriteWhole(*options_.stateFolder / kLastRunFile, text, error)) ReportSaveError(error);
}

}  // namespace virtualunit
