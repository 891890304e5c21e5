// Not a test: how close "Update Eprom" comes to what the bus and the EEPROM allow. Runs one
// host chunk (request 0xA9, 4096 bytes) into a 64 KiB EEPROM with the usual 5 ms write cycle
// and prints the unit time a byte against its floor, measured in the same run.
#include <cstdio>
#include <vector>

#include "emulator/ezusb/i2c_controller.h"
#include "firmware/loader/tests/loader_bench.h"
#include "firmware/tables.h"

int main() {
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

  // Each byte is one write on the bus (start, device byte, two address bytes, data, stop),
  // then the part's write cycle; nothing can make a byte cheaper.
  constexpr uint64_t kWriteClocks =
      ezusb::I2cController::kBitClocks + 4 * ezusb::I2cController::kByteClocks +
      ezusb::I2cController::kBitClocks;
  const double floorMs =
      static_cast<double>(kWriteClocks + options.writeCycleClocks) / loader_bench::kClocksPerMs;
  const double perByteMs =
      static_cast<double>(clocks) / loader_bench::kClocksPerMs / static_cast<double>(kBytes);
  std::printf("EEPROM update, %zu bytes in one request 0xA9: %.3f ms of unit time a byte\n",
              kBytes, perByteMs);
  std::printf("floor (4-byte I2C write at %llu clocks a bit + %.1f ms write cycle): %.3f ms\n",
              static_cast<unsigned long long>(ezusb::I2cController::kBitClocks),
              static_cast<double>(options.writeCycleClocks) / loader_bench::kClocksPerMs,
              floorMs);
  std::printf("ratio to the floor: %.3f (goal >= 0.97)\n", floorMs / perByteMs);
  return 0;
}
