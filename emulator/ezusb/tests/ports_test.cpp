#include "emulator/ezusb/ports.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "emulator/ezusb/chip.h"
#include "tests/support/chip_load.h"

namespace {

using ezusb::Port;
using ezusb::Ports;

TEST(Ports, OutputsInputsAndOutsideDrivers) {
  Ports ports;
  std::vector<std::tuple<Port, int, bool>> changes;
  ports.AddListener([&](Port p, int pin, bool level) { changes.emplace_back(p, pin, level); });
  EXPECT_EQ(ports.Pins(Port::B), 0xFF) << "undriven inputs read high";
  ports.Drive(Port::B, 3, false);
  EXPECT_EQ(ports.Pins(Port::B), 0xF7);
  // An output wins over an outside driver; releasing the output gives the pin back.
  ports.WriteOutputEnable(Port::B, 0x08);
  ports.WriteOutput(Port::B, 0x08);
  EXPECT_TRUE(ports.Level(Port::B, 3));
  ports.WriteOutputEnable(Port::B, 0x00);
  EXPECT_FALSE(ports.Level(Port::B, 3));
  ports.Release(Port::B, 3);
  EXPECT_TRUE(ports.Level(Port::B, 3));
  using C = std::tuple<Port, int, bool>;
  EXPECT_EQ(changes, (std::vector<C>{{Port::B, 3, false}, {Port::B, 3, true},
                                     {Port::B, 3, false}, {Port::B, 3, true}}));
}

TEST(Ports, AlternateFunctionsTakeThePin) {
  Ports ports;
  ports.WriteOutputEnable(Port::C, 0xFF);
  ports.WriteOutput(Port::C, 0x00);
  EXPECT_EQ(ports.Pins(Port::C), 0x00);
  ports.WriteConfig(Port::C, 0x03);  // RxD0 input, TxD0 output idling high
  ports.Drive(Port::C, 0, false);
  EXPECT_EQ(ports.Pins(Port::C), 0x02);
}

// Hand-assembled programs that drive the registers from the 8051.
struct PortsOnChip : ::testing::Test {
  ezusb::Chip chip;
  void Run(const std::vector<uint8_t>& code) {
    ASSERT_NO_THROW(testsupport::HoldLoadRelease(chip, 0x0000, code));
    chip.RunThrough(chip.Now() + ezusb::kClocksPerMs);
  }
};

TEST_F(PortsOnChip, ResetLineChangesAreSeenWithTheirClock) {
  std::vector<std::tuple<int, bool, uint64_t>> seen;
  chip.AddPinListener([&](Port p, int pin, bool level, uint64_t clock) {
    if (p == Port::C && pin == 4) seen.emplace_back(pin, level, clock);
  });
  chip.DrivePin(Port::B, 3, false);
  Run({0x90, 0x7F, 0x9E, 0x74, 0x10, 0xF0,   // OEC = 0x10: PC4 driven (low)
       0x90, 0x7F, 0x98, 0x74, 0x10, 0xF0,   // OUTC = 0x10: PC4 high
       0x90, 0x7F, 0x9A, 0xE0,               // A = PINSB
       0x90, 0x10, 0x00, 0xF0,               // store it at 0x1000
       0x80, 0xFE});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(std::get<1>(seen[0]));
  EXPECT_TRUE(std::get<1>(seen[1]));
  // MOV DPTR (3 cycles), MOV A (2 cycles), MOVX (3 cycles after reset): 8 cycles, 32 clocks.
  EXPECT_EQ(std::get<2>(seen[1]) - std::get<2>(seen[0]), 32u);
  EXPECT_EQ(chip.Peek(0x1000), 0xF7) << "PB3 driven low from outside";
}

TEST_F(PortsOnChip, SerialPort0ReachesOutsideOnlyThroughItsPins) {
  for (uint8_t config : {0x00, 0x03}) {
    chip.PowerOn();
    std::vector<std::pair<uint8_t, uint32_t>> frames;
    chip.SetSerialListener(0, [&](uint8_t b, uint32_t period, uint64_t) {
      frames.emplace_back(b, period);
    });
    Run({0x75, 0xCB, 0xFF, 0x75, 0xCA, 0xD9,    // RCAP2 = 0xFFD9
         0x75, 0xCD, 0xFF, 0x75, 0xCC, 0xD9,    // TH2/TL2
         0x75, 0xC8, 0x34,                      // T2CON: baud generator for both directions
         0x75, 0x98, 0x52,                      // SCON: mode 1, receiver on, TI
         0x90, 0x7F, 0x95, 0x74, config, 0xF0,  // PORTCCFG
         0x75, 0x99, 0x55,                      // SBUF = 0x55
         0x80, 0xFE});
    EXPECT_EQ(chip.SendSerial(0, 0x33, 1248), config == 0x03);
    if (config == 0x03) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].first, 0x55);
      EXPECT_EQ(frames[0].second, 32u * (65536 - 0xFFD9)) << "19231 baud";
    } else {
      EXPECT_TRUE(frames.empty()) << "TxD0 is not on its pin";
    }
  }
}

}  // namespace
