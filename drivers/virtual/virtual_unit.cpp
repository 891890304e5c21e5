#include "drivers/virtual/virtual_unit.h"

#include "contract/identity.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace virtualunit {

namespace {
constexpr const char* kEepromFile = "eeprom.bin";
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

bool IsGenericIdentity(const ezusb::DeviceIdentity& identity) {
  return identity.vendor == EZUSB_VENDOR_ID;
}

VirtualUnit::VirtualUnit(UnitOptions options)
    : options_(std::move(options)),
      chip_(std::make_unique<ezusb::Chip>(ezusb::ChipOptions{.idleSkip = options_.idleSkip})),
      host_(*chip_) {
  if (options_.eepromFitted) {
    eeprom_ = std::make_unique<eeprom::Eeprom>(options_.eeprom);
    std::vector<uint8_t> content = options_.eepromContent;
    if (options_.stateFolder) {
      std::ifstream saved(*options_.stateFolder / kEepromFile, std::ios::binary);
      if (saved) content.assign(std::istreambuf_iterator<char>(saved), {});
    }
    eeprom_->Load(content);
    chip_->AttachI2c(eeprom_.get());
  }
  synthesizer_ = std::make_unique<synthesizer::CabledSynthesizer>(*chip_, options_.synthesizer);
  if (options_.stateFolder) synthesizer_->Model().LoadState(*options_.stateFolder);
  chip_->PowerOn();
  synthesizer_->PowerOn();  // on the chip's restarted clock
  Enumerate();
}

VirtualUnit::~VirtualUnit() { SaveState(); }

void VirtualUnit::SaveState() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!options_.stateFolder) return;
  synthesizer_->Model().SaveState(*options_.stateFolder);
  if (!eeprom_) return;
  std::error_code error;
  std::filesystem::create_directories(*options_.stateFolder, error);
  const auto path = *options_.stateFolder / kEepromFile;
  const auto temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const auto& content = eeprom_->Content();
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) {
      std::fprintf(stderr, "virtual unit: could not save its EEPROM in %s\n", temporary.c_str());
      return;
    }
  }
  // Replaced whole, so an interrupted save never leaves half an EEPROM behind.
  std::filesystem::rename(temporary, path, error);
  if (error) std::fprintf(stderr, "virtual unit: could not save %s\n", path.string().c_str());
}

// What a host does when a device attaches: reset it and read its device descriptor. Done on
// the chip's own time at power-on and at a reconnect, before any request can reach it.
void VirtualUnit::Enumerate() {
  attachment_ = chip_->Attachments();
  if (!chip_->Connected()) return;
  chip_->HostBusReset();
  ezusb::HostResult reply = chip_->GetDeviceDescriptor();
  ezusb::DeviceIdentity identity;
  if (reply.Ok() && ezusb::ParseDeviceDescriptor(reply.data, identity)) identity_ = identity;
}

void VirtualUnit::NoteFault() {
  if (faultReported_) return;
  faultReported_ = true;
  const auto& fault = chip_->Cpu().LastFault();
  std::fprintf(stderr, "virtual unit: the controller stopped: %s\n", fault.message.c_str());
  // Held, the chip's time still runs, so the host's requests end in their time-outs.
  chip_->Cpu().SetHeld(true);
}

std::uint64_t VirtualUnit::RunUntil(std::uint64_t targetNs) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t target = ChipClockFor(targetNs);
  while (chip_->Now() < target) {
    if (!host_.Pending()) {
      if (chip_->RunThrough(target) == ezusb::RunResult::Fault) NoteFault();
      continue;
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
    if (chip_->Attachments() != attachment_) Enumerate();
    if (finished) {
      platform::NotifyDevice();
      return NsForChipClock(chip_->Now());
    }
  }
  if (chip_->Attachments() != attachment_) Enumerate();
  return targetNs;
}

bool VirtualUnit::Carry(Transfer& transfer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!chip_->Connected()) return false;
    if (options_.onRequest) options_.onRequest(*chip_);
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
  return chip_->Connected();
}

std::uint32_t VirtualUnit::Attachment() {
  std::lock_guard<std::mutex> hold(lock_);
  return attachment_;
}

}  // namespace virtualunit
