// The loader's waits (the acknowledge poll through each write cycle, the waits on the I2C
// controller, the endpoint waits) skipped or run turn by turn must be the same run: each case
// runs with idle skipping on and off, and every host request must find the same clock,
// instruction count, registers and memory, with the same bus events at the same clocks.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loader/loader_bench.h"
#include "tests/support/chip_digest.h"
#include "firmware/tables.h"

namespace {

using loader_bench::Bench;
using loader_bench::ControlResult;

constexpr uint8_t kToDevice = 0x40;
constexpr uint8_t kToHost = 0xC0;

struct State {
  uint64_t clock = 0, instructions = 0;
  uint16_t pc = 0;
  uint64_t digest = 0;
  bool succeeded = false, stalled = false;
  std::vector<uint8_t> data;
  bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* out) {
  *out << "clock " << s.clock << " instructions " << s.instructions << " pc " << s.pc
       << " digest " << s.digest << (s.succeeded ? " succeeded" : "")
       << (s.stalled ? " stalled" : "");
}

State Observe(Bench& bench, const ControlResult& r) {
  ezusb::Chip& chip = bench.Chip();
  mcs51::Core& cpu = chip.Cpu();
  return {cpu.Clocks(), cpu.Instructions(), cpu.Pc(), testsupport::ChipDigest(chip),
          r.Succeeded(), r.stalled, r.data};
}

std::vector<uint8_t> Pattern(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 11 + 3);
  return bytes;
}

eeprom::Options Wide() {
  eeprom::Options o;
  o.size = 65536;
  o.addressBytes = 2;
  return o;
}

struct Case {
  const char* name;
  std::function<void(Bench&)> fit;  // the parts on the bus, before power
  // The host's requests; each one's outcome is observed.
  std::function<void(Bench&, const std::function<void(const ControlResult&)>&)> requests;
};

struct Record {
  std::vector<State> atRequests;
  std::vector<ezusb::I2cEvent> bus;
  uint64_t skipped = 0;
};

Record RunCase(const Case& c, bool skip) {
  Bench bench(Razar_Ud, {.idleSkip = skip});
  c.fit(bench);
  Record run;
  c.requests(bench, [&](const ControlResult& r) { run.atRequests.push_back(Observe(bench, r)); });
  run.bus = bench.BusTrace();
  run.skipped = bench.Chip().Cpu().SkippedClocks();
  return run;
}

bool operator==(const ezusb::I2cEvent& a, const ezusb::I2cEvent& b) {
  return a.kind == b.kind && a.byte == b.byte && a.ack == b.ack && a.clock == b.clock;
}

class LoaderIdleSkip : public testing::TestWithParam<Case> {};

TEST_P(LoaderIdleSkip, RunsTheSameWithAndWithoutSkipping) {
  const Record skipping = RunCase(GetParam(), true);
  const Record running = RunCase(GetParam(), false);
  EXPECT_GT(skipping.skipped, 0u);
  EXPECT_EQ(running.skipped, 0u);
  ASSERT_FALSE(running.atRequests.empty());
  ASSERT_EQ(skipping.atRequests.size(), running.atRequests.size());
  for (size_t i = 0; i < running.atRequests.size(); ++i)
    ASSERT_EQ(skipping.atRequests[i], running.atRequests[i]) << "after request " << i;
  ASSERT_EQ(skipping.bus.size(), running.bus.size());
  for (size_t i = 0; i < running.bus.size(); ++i)
    ASSERT_TRUE(skipping.bus[i] == running.bus[i])
        << "bus event " << i << " at " << skipping.bus[i].clock << " against "
        << running.bus[i].clock;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LoaderIdleSkip,
    testing::Values(
        // Byte writes with their write cycles and polls, then the read that checks them.
        Case{"WriteThenRead", [](Bench& b) { b.AddEeprom(Wide()); },
             [](Bench& b, const auto& seen) {
               seen(b.Control(kToDevice, 0xA9, 0x0100, 0, 40, Pattern(40)));
               seen(b.Control(kToHost, 0xA9, 0x0100, 0, 40));
               b.RunFor(3);
               seen(b.Control(kToDevice, 0xA9, 0xFFFE, 0, 4, Pattern(4)));
             }},
        // The acknowledge poll gives up: 300 unacknowledged polls.
        Case{"PollGivesUp",
             [](Bench& b) {
               eeprom::Options slow = Wide();
               slow.writeCycleClocks = 10'000ull * 24'000;
               b.AddEeprom(slow);
             },
             [](Bench& b, const auto& seen) {
               seen(b.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)));
               seen(b.Control(kToHost, 0xA9, 0, 0, 4));
             }},
        // Every byte a bus error, then the bus free again; no part at all.
        Case{"BusErrorsThenRecovery", [](Bench& b) { b.AddEeprom(Wide()); },
             [](Bench& b, const auto& seen) {
               b.Bus().SetStuck(true);
               seen(b.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)));
               b.Bus().SetStuck(false);
               seen(b.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)));
             }},
        Case{"NoPart", [](Bench&) {},
             [](Bench& b, const auto& seen) {
               seen(b.Control(kToDevice, 0xA9, 0, 0, 8, Pattern(8)));
               seen(b.Control(kToHost, 0xA9, 0, 0, 8));
             }}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
