// Not a test: how close "Update Eprom" comes to what the bus and the EEPROM allow. Prints the
// unit time a byte against its floor, measured in the same run, twice: for the loader alone
// (one host chunk, request 0xA9 of 4096 bytes, into a 64 KiB EEPROM with the usual 5 ms write
// cycle), and for the whole utility on the virtual unit, where the cost of a byte is the
// difference between two image sizes, so that the fixed waits drop out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "contract/boot_image.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/ezusb/i2c_controller.h"
#include "tests/loader/loader_bench.h"
#include "firmware/tables.h"
#include "operations/run_state.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"
#include "tests/support/state_folder.h"

namespace {

// Each byte is one write on the bus (start, device byte, two address bytes, data, stop), then
// the part's write cycle; nothing can make a byte cheaper.
double FloorMs(const eeprom::Options& part) {
  constexpr uint64_t kWriteClocks =
      ezusb::I2cController::kBitClocks + 4 * ezusb::I2cController::kByteClocks +
      ezusb::I2cController::kBitClocks;
  return static_cast<double>(kWriteClocks + part.writeCycleClocks) / loader_bench::kClocksPerMs;
}

struct UtilityRun {
  double runMs = -1;             // the whole press, backup and verification included; < 0: it failed
  double writePerByteMs = 0;     // from the first byte's write to the last one's, a byte
  double wallSeconds = 0;        // what the press cost the host
  double unitSeconds = 0;        // the unit's clock at the end
  double skipped = 0;            // the share of unit time skipped
  uint64_t events = 0, looks = 0, knownSkips = 0;
};

// A boot image the update takes, of exactly `size` bytes: the factory image, its program's
// records loaded again until the size is reached, so that the unit boots as it does after the
// update.
std::vector<uint8_t> ImageOfSize(std::size_t size) {
  std::vector<uint8_t> image = virtualunit::UnitOptions::FactoryImage();
  const std::size_t startRecord = sizeof bootimage::kStartRecord;
  image.resize(image.size() - startRecord);
  auto put = [&image](const PreloadRecord& r, std::size_t length) {
    image.insert(image.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                               static_cast<uint8_t>(r.address >> 8),
                               static_cast<uint8_t>(r.address)});
    image.insert(image.end(), r.data, r.data + length);
  };
  for (const PreloadRecord* r = Dezur_Or; image.size() + startRecord < size; ++r) {
    if (r->type != kPreloadDataRecord) r = Dezur_Or;
    const std::size_t room = size - startRecord - image.size();
    if (room < bootimage::kRecordHeaderSize + 1) {
      std::fprintf(stderr, "no image of %zu bytes\n", size);
      std::exit(1);
    }
    if (r->length <= bootimage::kRecordHeaderSize + 1) continue;
    const std::size_t whole = bootimage::kRecordHeaderSize + r->length;
    // The last one as long as the room left, or short enough to leave room for one more.
    if (whole <= room && (room == whole || room - whole > bootimage::kRecordHeaderSize))
      put(*r, r->length);
    else if (room - bootimage::kRecordHeaderSize <= r->length)
      put(*r, room - bootimage::kRecordHeaderSize);
    else
      put(*r, r->length - bootimage::kRecordHeaderSize - 1);
  }
  image.insert(image.end(), std::begin(bootimage::kStartRecord), std::end(bootimage::kStartRecord));
  return image;
}

// "Update Eprom" of an image of the given size on a fresh virtual unit, in virtual time.
UtilityRun RunUtility(std::size_t size) {
  testdrivers::FreshCurrentFolder folder;
  const testsupport::StateFolderIn state(folder.Path());
  platform::VirtualTime virtualTime;
  auto unit = std::make_shared<virtualunit::VirtualUnit>();
  virtualunit::AttachVirtualUnit(unit);
  const std::vector<uint8_t> image = ImageOfSize(size);
  {
    std::ofstream file("image.iic", std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
  }
  // The start of every four-byte write on the bus: a start, then three bytes written.
  std::vector<uint64_t> writes;
  std::vector<ezusb::I2cEvent> recent;
  unit->WithChip([&](ezusb::Chip& chip, eeprom::Eeprom*) {
    chip.Bus().SetObserver([&](const ezusb::I2cEvent& e) {
      if (e.kind == ezusb::I2cEvent::Kind::Start) recent.clear();
      recent.push_back(e);
      if (recent.size() == 5 && e.kind == ezusb::I2cEvent::Kind::Write && recent[1].byte == 0xA2)
        writes.push_back(recent[0].clock);
    });
    return 0;
  });
  platform::ScriptedFrontEnd user;
  user.Type("image.iic").PressDownLoad();
  platform::SetFrontEnd(&user);
  UtilityRun run;
  uint64_t start = platform::NowNs();
  const auto wallStart = std::chrono::steady_clock::now();
  RunUpdateDialog(nullptr);
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  uint64_t end = platform::NowNs();
  platform::SetFrontEnd(nullptr);
  std::vector<uint8_t> content = unit->WithChip([&run](ezusb::Chip& chip, eeprom::Eeprom* part) {
    run.unitSeconds = static_cast<double>(chip.Now()) / ezusb::kClockHz;
    run.skipped = static_cast<double>(chip.Cpu().SkippedClocks()) / static_cast<double>(chip.Now());
    run.events = chip.Cpu().EventsRun();
    run.looks = chip.Cpu().IdleLooks();
    run.knownSkips = chip.Cpu().KnownLoopSkips();
    return part ? part->Content() : std::vector<uint8_t>{};
  });
  virtualunit::DetachVirtualUnit();
  bool written = content.size() >= size && std::equal(image.begin(), image.end(), content.begin());
  if (!written || writes.size() < size) {
    std::fprintf(stderr, "%s", user.Format().c_str());
    return run;
  }
  run.runMs = static_cast<double>(end - start) / 1e6;
  run.writePerByteMs = static_cast<double>(writes[size - 1] - writes[0]) /
                       loader_bench::kClocksPerMs / static_cast<double>(size - 1);
  return run;
}

void PrintFastTime(const char* what, const UtilityRun& run) {
  std::printf("%s: %.3f s of wall time, %.1f s of unit time, %.3f ms a unit second "
              "(%.1f%% skipped; a unit second: %.0f events, %.0f looks for idle loops, %.0f skips "
              "of a known loop)\n",
              what, run.wallSeconds, run.unitSeconds, run.wallSeconds * 1000 / run.unitSeconds,
              run.skipped * 100, static_cast<double>(run.events) / run.unitSeconds,
              static_cast<double>(run.looks) / run.unitSeconds,
              static_cast<double>(run.knownSkips) / run.unitSeconds);
}

struct FactoryRun {
  double runMs = -1;     // the whole press in unit time; < 0: it failed
  double backupMs = 0;   // from the backup's first EEPROM access to the first byte's write
};

// "Update Eprom" of the factory image onto a fresh virtual unit whose EEPROM holds before, in
// virtual time. Without the backup the first write would start where the backup's first read
// does: the press without it takes runMs - backupMs.
FactoryRun RunFactoryUpdate(const std::vector<uint8_t>& before) {
  testdrivers::FreshCurrentFolder folder;
  const testsupport::StateFolderIn state(folder.Path());
  platform::VirtualTime virtualTime;
  virtualunit::UnitOptions options;
  options.eepromContent = before;
  auto unit = std::make_shared<virtualunit::VirtualUnit>(options);
  virtualunit::AttachVirtualUnit(unit);
  const std::vector<uint8_t> image = virtualunit::UnitOptions::FactoryImage();
  {
    std::ofstream file("factory.iic", std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  uint64_t firstAccess = 0, firstWrite = 0;
  std::vector<ezusb::I2cEvent> recent;
  unit->WithChip([&](ezusb::Chip& chip, eeprom::Eeprom*) {
    chip.Bus().SetObserver([&](const ezusb::I2cEvent& e) {
      if (e.kind == ezusb::I2cEvent::Kind::Start) recent.clear();
      recent.push_back(e);
      if (!firstAccess && e.kind == ezusb::I2cEvent::Kind::Start) firstAccess = e.clock;
      if (!firstWrite && recent.size() == 5 && e.kind == ezusb::I2cEvent::Kind::Write &&
          recent[1].byte == 0xA2)
        firstWrite = recent[0].clock;
    });
    return 0;
  });
  platform::ScriptedFrontEnd user;
  user.Type("factory.iic").PressDownLoad();
  platform::SetFrontEnd(&user);
  const uint64_t start = platform::NowNs();
  RunUpdateDialog(nullptr);
  const uint64_t end = platform::NowNs();
  platform::SetFrontEnd(nullptr);
  const std::vector<uint8_t> content = unit->WithChip(
      [](ezusb::Chip&, eeprom::Eeprom* part) { return part ? part->Content() : std::vector<uint8_t>{}; });
  virtualunit::DetachVirtualUnit();
  FactoryRun run;
  if (!firstWrite || content.size() < image.size() ||
      !std::equal(image.begin(), image.end(), content.begin()))
    return run;
  run.runMs = static_cast<double>(end - start) / 1e6;
  run.backupMs = static_cast<double>(firstWrite - firstAccess) / loader_bench::kClocksPerMs;
  return run;
}

}  // namespace

// "loader-bench fast" runs one "Update Eprom" of a 4 KiB image alone (for a profiler) and
// prints what it cost in wall time.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "fast") == 0) {
    const UtilityRun run = RunUtility(4096);
    if (run.runMs < 0) {
      std::fprintf(stderr, "the update through the utility failed\n");
      return 1;
    }
    PrintFastTime("\"Update Eprom\" of 4096 bytes in fast time", run);
    return 0;
  }
  constexpr std::size_t kBytes = 4096;
  loader_bench::Bench bench(Razar_Ud);
  eeprom::Options options;
  options.size = 65536;
  options.addressBytes = 2;
  eeprom::Eeprom& part = bench.AddEeprom(options);

  std::vector<uint8_t> image(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  bench.patienceMs = 60000;  // the whole chunk is one request: some 23 s of unit time
  bench.RunFor(400);         // the host's wait after the release
  uint64_t start = bench.Clocks();
  loader_bench::ControlResult r =
      bench.Control(0x40, 0xA9, 0x0000, 0, static_cast<uint16_t>(kBytes), image);
  uint64_t clocks = bench.Clocks() - start;
  std::vector<uint8_t> written(part.Content().begin(), part.Content().begin() + kBytes);
  if (!r.Succeeded() || written != image || part.WriteCycles() != kBytes) {
    std::fprintf(stderr, "the update failed: %s, %llu write cycles\n",
                 r.Succeeded() ? "content differs" : "request failed",
                 static_cast<unsigned long long>(part.WriteCycles()));
    return 1;
  }

  const double floorMs = FloorMs(options);
  const double perByteMs =
      static_cast<double>(clocks) / loader_bench::kClocksPerMs / static_cast<double>(kBytes);
  std::printf("EEPROM update, %zu bytes in one request 0xA9: %.3f ms of unit time a byte\n",
              kBytes, perByteMs);
  std::printf("floor (4-byte I2C write at %llu clocks a bit + %.1f ms write cycle): %.3f ms\n",
              static_cast<unsigned long long>(ezusb::I2cController::kBitClocks),
              static_cast<double>(options.writeCycleClocks) / loader_bench::kClocksPerMs,
              floorMs);
  std::printf("ratio to the floor: %.3f (goal >= 0.97)\n", floorMs / perByteMs);

  // The whole utility: chunks of 4096 bytes, each its own request, through the virtual unit's
  // driver and USB host, then the read-back that verifies them.
  // Both larger than the factory image, which the images start with.
  constexpr std::size_t kSmall = 3072, kLarge = 10240;
  const UtilityRun small = RunUtility(kSmall), large = RunUtility(kLarge);
  if (small.runMs < 0 || large.runMs < 0) {
    std::fprintf(stderr, "an update through the utility failed\n");
    return 1;
  }
  const double utilityFloorMs = FloorMs(virtualunit::UnitOptions::DefaultEeprom());
  std::printf("\"Update Eprom\" on the virtual unit, %zu bytes in chunks of 4096: writing takes "
              "%.3f ms of unit time a byte\n", kLarge, large.writePerByteMs);
  std::printf("ratio to the floor (%.3f ms): %.3f (goal >= 0.97)\n", utilityFloorMs,
              utilityFloorMs / large.writePerByteMs);
  std::printf("the whole press, the read-back that verifies the image included: %.3f ms a byte "
              "(%zu bytes against %zu)\n",
              (large.runMs - small.runMs) / static_cast<double>(kLarge - kSmall), kLarge, kSmall);
  PrintFastTime("in fast time, the press of 10240 bytes", large);

  // The factory image onto a unit with another release of it, and onto an erased one.
  std::vector<uint8_t> otherRelease = virtualunit::UnitOptions::FactoryImage();
  otherRelease[5] ^= 0x01;
  const struct {
    const char* what;
    std::vector<uint8_t> before;
  } units[] = {{"another release of it", otherRelease}, {"an erased EEPROM", {}}};
  for (const auto& u : units) {
    const FactoryRun run = RunFactoryUpdate(u.before);
    if (run.runMs < 0) {
      std::fprintf(stderr, "the factory image's update onto %s failed\n", u.what);
      return 1;
    }
    const double without = run.runMs - run.backupMs;
    std::printf("\"Update Eprom\" of the factory image (%zu bytes) onto %s: %.1f ms of unit time, "
                "the backup %.1f ms of it; without it %.1f ms: %.3fx (goal <= 1.15)\n",
                virtualunit::UnitOptions::FactoryImage().size(), u.what, run.runMs, run.backupMs,
                without, run.runMs / without);
  }
  return 0;
}
