#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/mcs51/tests/machine.h"

namespace mcs51::testing {
namespace {

constexpr uint8_t kCy = 0x80, kAc = 0x40, kOv = 0x04;

// ---------------------------------------------------------------- arithmetic and flags

struct AluCase {
  const char* name;
  uint8_t opcode;  // operates on A and R0
  uint8_t a, r0;
  bool carryIn;
  uint8_t result;
  uint8_t flags;  // expected CY, AC, OV
};

class Alu : public ::testing::TestWithParam<AluCase> {};

TEST_P(Alu, ResultAndFlags) {
  const AluCase& c = GetParam();
  Machine m(Variant::EzUsb);
  m.Load(0, {0x74, c.a, 0x78, c.r0, static_cast<uint8_t>(c.carryIn ? 0xD3 : 0xC3), c.opcode});
  for (int i = 0; i < 3; ++i) m.core.Step();
  m.core.Step();
  EXPECT_EQ(m.core.A(), c.result);
  EXPECT_EQ(m.core.Psw() & (kCy | kAc | kOv), c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Alu,
    ::testing::Values(
        AluCase{"add_half_carry", 0x28, 0x0F, 0x01, false, 0x10, kAc},
        AluCase{"add_signed_overflow", 0x28, 0x7F, 0x01, false, 0x80, kAc | kOv},
        AluCase{"add_carry_out", 0x28, 0xFF, 0x01, false, 0x00, kCy | kAc},
        AluCase{"add_negative_overflow", 0x28, 0x80, 0x80, false, 0x00, kCy | kOv},
        AluCase{"add_ignores_carry", 0x28, 0x12, 0x34, true, 0x46, 0},
        AluCase{"addc_carry_in_wraps", 0x38, 0x00, 0xFF, true, 0x00, kCy | kAc},
        AluCase{"addc_carry_into_sign", 0x38, 0x7F, 0x00, true, 0x80, kAc | kOv},
        AluCase{"subb_half_borrow", 0x98, 0x10, 0x01, false, 0x0F, kAc},
        AluCase{"subb_borrow_in", 0x98, 0x10, 0x10, true, 0xFF, kCy | kAc},
        AluCase{"subb_signed_overflow", 0x98, 0x80, 0x01, false, 0x7F, kAc | kOv},
        AluCase{"subb_zero_minus_borrow", 0x98, 0x00, 0x00, true, 0xFF, kCy | kAc},
        AluCase{"subb_borrow_with_ff", 0x98, 0x7F, 0xFF, true, 0x7F, kCy | kAc},
        AluCase{"subb_plain_borrow", 0x98, 0x01, 0x02, false, 0xFF, kCy | kAc},
        AluCase{"subb_no_borrow", 0x98, 0x55, 0x22, false, 0x33, 0},
        AluCase{"anl_keeps_flags", 0x58, 0xF0, 0x3C, true, 0x30, kCy},
        AluCase{"orl", 0x48, 0xF0, 0x0C, false, 0xFC, 0},
        AluCase{"xrl", 0x68, 0xFF, 0x0F, false, 0xF0, 0},
        AluCase{"xch_a_r0", 0xC8, 0x11, 0x22, false, 0x22, 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct BcdCase {
  uint8_t x, y;
  uint8_t sum;
  bool carry;
};

class DecimalAdjust : public ::testing::TestWithParam<BcdCase> {};

// ADD then DA gives the packed-BCD sum, the hundreds in CY.
TEST_P(DecimalAdjust, AfterAdd) {
  const BcdCase& c = GetParam();
  Machine m(Variant::EzUsb);
  m.Load(0, {0x74, c.x, 0x24, c.y, 0xD4});
  for (int i = 0; i < 3; ++i) m.core.Step();
  EXPECT_EQ(m.core.A(), c.sum);
  EXPECT_EQ((m.core.Psw() & kCy) != 0, c.carry);
}

INSTANTIATE_TEST_SUITE_P(Bcd, DecimalAdjust,
                         ::testing::Values(BcdCase{0x19, 0x28, 0x47, false},  // half carry
                                           BcdCase{0x56, 0x67, 0x23, true},
                                           BcdCase{0x99, 0x01, 0x00, true},
                                           BcdCase{0x45, 0x45, 0x90, false},
                                           BcdCase{0x50, 0x50, 0x00, true},  // high nibble only
                                           BcdCase{0x99, 0x99, 0x98, true},
                                           BcdCase{0x00, 0x00, 0x00, false}));

TEST(Instructions, MultiplyAndDivideSetOverflow) {
  struct Case {
    uint8_t op, a, b, wantA, wantB;
    bool ov;
  } cases[] = {
      {0xA4, 0x10, 0x10, 0x00, 0x01, true},   // MUL: product over 255
      {0xA4, 0x0F, 0x0F, 0xE1, 0x00, false},
      {0xA4, 0xFF, 0xFF, 0x01, 0xFE, true},
      {0x84, 0xFF, 0x10, 0x0F, 0x0F, false},  // DIV
      {0x84, 0x07, 0x09, 0x00, 0x07, false},
      {0x84, 0x42, 0x00, 0x42, 0x00, true},   // divide by zero: OV, A and B left alone
  };
  for (const Case& c : cases) {
    Machine m(Variant::EzUsb);
    // CY is set first: MUL and DIV always clear it.
    m.Load(0, {0x74, c.a, 0x75, 0xF0, c.b, 0xD3, c.op});
    for (int i = 0; i < 4; ++i) m.core.Step();
    EXPECT_EQ(m.core.A(), c.wantA) << int(c.op) << " " << int(c.a) << " " << int(c.b);
    EXPECT_EQ(m.core.Sfr(sfr::B), c.wantB);
    EXPECT_EQ((m.core.Psw() & kOv) != 0, c.ov);
    EXPECT_EQ(m.core.Psw() & kCy, 0);
  }
}

TEST(Instructions, CompareSetsCarryOnLessThan) {
  struct Case {
    uint8_t a, operand;
    bool carry, jumps;
  } cases[] = {{0x10, 0x20, true, true}, {0x10, 0x10, false, false}, {0x10, 0x05, false, true},
               {0x00, 0xFF, true, true}};
  for (const Case& c : cases) {
    Machine m(Variant::EzUsb);
    m.Load(0, {0x74, c.a, 0xB4, c.operand, 0x10});  // CJNE A,#operand,+0x10
    m.core.Step();
    m.core.Step();
    EXPECT_EQ((m.core.Psw() & kCy) != 0, c.carry);
    EXPECT_EQ(m.core.Pc(), c.jumps ? 0x15 : 0x05);
  }
}

TEST(Instructions, RotatesThroughCarryAndParity) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x74, 0x80, 0xC3, 0x33,   // MOV A,#80h; CLR C; RLC A -> 00, CY
             0x74, 0x01, 0x13,         // MOV A,#01h; RRC A -> 80 (old CY in), CY
             0x74, 0x07, 0x74, 0x03});  // parity of 07 odd, 03 even
  for (int i = 0; i < 3; ++i) m.core.Step();
  EXPECT_EQ(m.core.A(), 0x00);
  EXPECT_TRUE(m.core.Psw() & kCy);
  m.core.Step();
  m.core.Step();
  EXPECT_EQ(m.core.A(), 0x80);
  EXPECT_TRUE(m.core.Psw() & kCy);
  m.core.Step();
  EXPECT_EQ(m.core.Psw() & 1, 1);
  m.core.Step();
  EXPECT_EQ(m.core.Psw() & 1, 0);
}

// ---------------------------------------------------------------- addressing

TEST(Instructions, RegisterBanksFollowPsw) {
  for (int bank = 0; bank < 4; ++bank) {
    Machine m(Variant::EzUsb);
    uint8_t psw = static_cast<uint8_t>(bank << 3);
    m.Load(0, {0x75, 0xD0, psw, 0x78, 0x11, 0x7F, 0x77, 0xE6});  // MOV PSW; MOV R0; MOV R7; MOV A,@R0
    m.core.Iram(0x11) = 0x5A;
    for (int i = 0; i < 4; ++i) m.core.Step();
    EXPECT_EQ(m.core.Iram(static_cast<uint8_t>(bank * 8)), 0x11) << bank;
    EXPECT_EQ(m.core.Iram(static_cast<uint8_t>(bank * 8 + 7)), 0x77) << bank;
    EXPECT_EQ(m.core.A(), 0x5A);
  }
}

TEST(Instructions, BitAddressing) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0xD2, 0x00,        // SETB 20h.0
             0xD2, 0x7F,        // SETB 2Fh.7
             0xD2, 0xE3,        // SETB ACC.3
             0xB2, 0x00,        // CPL 20h.0 -> 0
             0xA2, 0x7F,        // MOV C,2Fh.7
             0x92, 0x08,        // MOV 21h.0,C
             0x10, 0x7F, 0x02,  // JBC 2Fh.7,+2 (taken, clears the bit)
             0x00, 0x00,
             0xB0, 0x7F});      // ANL C,/2Fh.7 -> C stays 1 (bit is 0 now)
  for (int i = 0; i < 7; ++i) m.core.Step();
  EXPECT_EQ(m.core.Iram(0x20), 0x00);
  EXPECT_EQ(m.core.Iram(0x2F), 0x00);
  EXPECT_EQ(m.core.Iram(0x21), 0x01);
  EXPECT_EQ(m.core.A(), 0x08);
  EXPECT_EQ(m.core.Pc(), 0x11);
  m.core.Step();
  EXPECT_TRUE(m.core.Psw() & kCy);
}

TEST(Instructions, ReadModifyWriteUsesThePortLatch) {
  Machine m(Variant::Plain8052);
  // The pins of P1 read low (driven by something outside) while the latch holds FF.
  m.core.HookSfr(sfr::P1, [] { return uint8_t{0x00}; }, nullptr);
  m.Load(0, {0xE5, 0x90,         // MOV A,P1 -> pins
             0x53, 0x90, 0xFE,   // ANL P1,#FEh -> latch FE
             0xC2, 0x91});       // CLR P1.1 -> latch FC
  m.core.Step();
  EXPECT_EQ(m.core.A(), 0x00);
  m.core.Step();
  EXPECT_EQ(m.core.Sfr(sfr::P1), 0xFE);
  m.core.Step();
  EXPECT_EQ(m.core.Sfr(sfr::P1), 0xFC);
}

TEST(Instructions, DualDataPointer) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x90, 0x12, 0x34,   // MOV DPTR,#1234h (DPTR0)
             0x75, 0x86, 0x01,   // MOV DPS,#1
             0x90, 0x20, 0x00,   // MOV DPTR,#2000h (DPTR1)
             0xA3,               // INC DPTR (DPTR1)
             0x74, 0x5A, 0xF0,   // MOVX @DPTR,A -> 2001h
             0x75, 0x86, 0x00,   // back to DPTR0
             0xF0});             // MOVX @DPTR,A -> 1234h
  for (int i = 0; i < 9; ++i) m.core.Step();
  EXPECT_EQ(m.core.Dptr(0), 0x1234);
  EXPECT_EQ(m.core.Dptr(1), 0x2001);
  EXPECT_EQ(m.core.Sfr(sfr::DPL1), 0x01);
  EXPECT_EQ(m.core.Sfr(sfr::DPH1), 0x20);
  EXPECT_EQ(m.xdata[0x2001], 0x5A);
  EXPECT_EQ(m.xdata[0x1234], 0x5A);
}

TEST(Instructions, PlainCoreHasOneDataPointer) {
  Machine m(Variant::Plain8052);
  m.Load(0, {0x75, 0x86, 0x01, 0x90, 0x20, 0x00});
  m.core.Step();
  m.core.Step();
  EXPECT_EQ(m.core.Dptr(0), 0x2000);
}

TEST(Instructions, MovxAtRiTakesItsHighByteFromMpageOrP2) {
  Machine ez(Variant::EzUsb);
  ez.Load(0, {0x75, 0x92, 0x7F, 0x75, 0xA0, 0x11, 0x78, 0x40, 0x74, 0x99, 0xF2, 0xE3});
  ez.xdata[0x7F41] = 0x66;
  ez.core.Iram(0x01) = 0x41;  // R1
  for (int i = 0; i < 6; ++i) ez.core.Step();
  EXPECT_EQ(ez.xdata[0x7F40], 0x99);
  EXPECT_EQ(ez.core.A(), 0x66);

  Machine plain(Variant::Plain8052);
  plain.Load(0, {0x75, 0x92, 0x7F, 0x75, 0xA0, 0x11, 0x78, 0x40, 0x74, 0x99, 0xF2});
  for (int i = 0; i < 5; ++i) plain.core.Step();
  EXPECT_EQ(plain.xdata[0x1140], 0x99);
}

TEST(Instructions, CallsAndReturnsUseTheStack) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x12, 0x01, 0x00});       // LCALL 0100h
  m.Load(0x100, {0x31, 0x10});         // ACALL 0110h (address bits 10..8 in the opcode)
  m.Load(0x110, {0xC0, 0xE0, 0x22});   // PUSH ACC; RET with the stack one byte off
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x100);
  EXPECT_EQ(m.core.Sfr(sfr::SP), 0x09);
  EXPECT_EQ(m.core.Iram(0x08), 0x03);  // low byte of the return address first
  EXPECT_EQ(m.core.Iram(0x09), 0x00);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x110);
  m.core.Step();
  m.core.Step();
  // RET took ACC (00) as the high byte and the high byte of 0102h (01) as the low byte.
  EXPECT_EQ(m.core.Pc(), 0x0001);
  EXPECT_EQ(m.core.Sfr(sfr::SP), 0x0A);
}

// PUSH moves SP before it reads its operand; POP reads before SP moves, then writes.
TEST(Instructions, PushAndPopOfTheStackPointerItself) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0xC0, 0x81, 0xD0, 0x81});  // PUSH SP; POP SP
  m.core.Step();
  EXPECT_EQ(m.core.Sfr(sfr::SP), 0x08);
  EXPECT_EQ(m.core.Iram(0x08), 0x08);
  m.core.Step();
  EXPECT_EQ(m.core.Sfr(sfr::SP), 0x08);
}

TEST(Instructions, MoveDirectDirectTakesSourceFirst) {
  Machine m(Variant::EzUsb);
  m.core.Iram(0x30) = 0xAB;
  m.Load(0, {0x85, 0x30, 0x31});  // MOV 31h,30h
  m.core.Step();
  EXPECT_EQ(m.core.Iram(0x31), 0xAB);
}

// ---------------------------------------------------------------- lengths and timing

struct CsvRow {
  int length = 0;
  int clocksEzUsb = 0;
  int clocks8052 = 0;
};

std::vector<CsvRow> ReadCycleCsv() {
  std::ifstream f(MCS51_CYCLE_CSV);
  std::vector<CsvRow> rows(256);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    // opcode,"mnemonic",bytes,clocks_ezusb,clocks_8052,note
    int op = std::stoi(line.substr(0, 4), nullptr, 16);
    size_t q = line.find('"', line.find('"') + 1);
    std::stringstream rest(line.substr(q + 2));
    std::string bytes, ezusb, plain;
    std::getline(rest, bytes, ',');
    std::getline(rest, ezusb, ',');
    std::getline(rest, plain, ',');
    rows[op].length = std::stoi(bytes);
    rows[op].clocksEzUsb = ezusb.empty() ? 0 : std::stoi(ezusb);
    rows[op].clocks8052 = std::stoi(plain);
  }
  return rows;
}

// Each instruction that does not jump moves the program counter past its own bytes. With
// zero operands a conditional jump's displacement is 0, so taken or not it lands there too.
TEST(Timing, EveryOpcodeConsumesItsPublishedLengthAndClocks) {
  std::vector<CsvRow> rows = ReadCycleCsv();
  for (Variant v : {Variant::EzUsb, Variant::Plain8052}) {
    for (int op = 0; op < 256; ++op) {
      if (op == 0xA5) continue;
      bool jumps = (op & 0x1F) == 0x01 || (op & 0x1F) == 0x11 || op == 0x02 || op == 0x12 ||
                   op == 0x22 || op == 0x32 || op == 0x73;
      if (jumps) continue;
      Machine m(v);
      m.core.Sfr(sfr::CKCON) = 0;  // no MOVX stretch
      m.Load(0x200, {static_cast<uint8_t>(op), 0x00, 0x00});
      m.core.SetPc(0x200);
      int clocks = m.core.Step();
      int expected = v == Variant::EzUsb ? rows[op].clocksEzUsb : rows[op].clocks8052;
      EXPECT_EQ(m.core.Pc(), 0x200 + rows[op].length) << "opcode " << op;
      EXPECT_EQ(clocks, expected) << "opcode " << op << (v == Variant::EzUsb ? " EZ-USB" : " 8052");
    }
  }
}

struct TimingCase {
  const char* name;
  std::vector<uint8_t> code;
  int ezClocks;     // the 4-clock core, CKCON stretch 1 (its reset value)
  int plainClocks;  // 12 clocks a machine cycle
};

class PublishedTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PublishedTiming, Clocks) {
  const TimingCase& c = GetParam();
  for (Variant v : {Variant::EzUsb, Variant::Plain8052}) {
    Machine m(v);
    for (size_t i = 0; i < c.code.size(); ++i) m.Code()[0x40 + i] = c.code[i];
    m.core.SetPc(0x40);
    EXPECT_EQ(m.core.Step(), v == Variant::EzUsb ? c.ezClocks : c.plainClocks)
        << (v == Variant::EzUsb ? "EZ-USB" : "8052");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Instructions, PublishedTiming,
    ::testing::Values(TimingCase{"nop", {0x00}, 4, 12},
                      TimingCase{"mov_a_r0", {0xE8}, 4, 12},
                      TimingCase{"movx_read_stretch1", {0xE0}, 12, 24},
                      TimingCase{"movx_write_ri_stretch1", {0xF2}, 12, 24},
                      TimingCase{"sjmp", {0x80, 0x00}, 12, 24},
                      TimingCase{"acall", {0x11, 0x00}, 12, 24},
                      TimingCase{"mov_dptr", {0x90, 0, 0}, 12, 24},
                      TimingCase{"inc_dptr", {0xA3}, 12, 24},
                      TimingCase{"movc", {0x93}, 12, 24},
                      TimingCase{"djnz_r0", {0xD8, 0x00}, 12, 24},
                      TimingCase{"ljmp", {0x02, 0, 0}, 16, 24},
                      TimingCase{"lcall", {0x12, 0, 0}, 16, 24},
                      TimingCase{"ret", {0x22}, 16, 24},
                      TimingCase{"jb", {0x20, 0, 0}, 16, 24},
                      TimingCase{"cjne", {0xB4, 0, 0}, 16, 24},
                      TimingCase{"mul", {0xA4}, 20, 48},
                      TimingCase{"div", {0x84}, 20, 48},
                      TimingCase{"mov_direct_direct", {0x85, 0x30, 0x31}, 12, 24}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Timing, MovxStretchFollowsCkcon) {
  for (uint8_t stretch = 0; stretch < 8; ++stretch) {
    Machine m(Variant::EzUsb);
    m.Load(0, {0x75, 0x8E, stretch, 0xE0});
    m.core.Step();
    EXPECT_EQ(m.core.Step(), 8 + 4 * stretch);
  }
}

// The firmware's millisecond loop: a data pointer counted up from FDA5h until it wraps, each
// step INC DPTR, MOV A,DPL, ORL A,DPH, JNZ: 603 steps of 40 clocks.
TEST(Timing, MillisecondLoopTakesItsPublishedTime) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x90, 0xFD, 0xA5,  // MOV DPTR,#FDA5h
             0xA3,              // loop: INC DPTR
             0xE5, 0x82,        // MOV A,DPL
             0x45, 0x83,        // ORL A,DPH
             0x70, 0xF9,        // JNZ loop
             0x00});
  m.core.Step();
  uint64_t start = m.core.Clocks();
  ASSERT_TRUE(m.RunTo(0x0A));
  EXPECT_EQ(m.core.Clocks() - start, 24120u);
  EXPECT_EQ(m.core.Instructions(), 1u + 603 * 4);
}

// ---------------------------------------------------------------- faults and code fetch

TEST(Faults, ReservedOpcodeStopsWithItsAddress) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x00, 0x00, 0xA5, 0x00});
  EXPECT_EQ(m.core.RunUntil(1000), StopReason::Fault);
  EXPECT_EQ(m.core.LastFault().address, 0x0002);
  EXPECT_EQ(m.core.LastFault().opcode, 0xA5);
  EXPECT_NE(m.core.LastFault().message.find("0x0002"), std::string::npos);
  EXPECT_EQ(m.core.Pc(), 0x0002);
  EXPECT_EQ(m.core.Instructions(), 2u);
  EXPECT_EQ(m.core.Clocks(), 8u);
  // It stays stopped until reset.
  EXPECT_EQ(m.core.Step(), 0);
  EXPECT_EQ(m.core.RunUntil(2000), StopReason::Fault);
  m.core.Reset();
  EXPECT_FALSE(m.core.Faulted());
}

TEST(CodeFetch, OverrideReplacesOneByte) {
  Machine m(Variant::EzUsb);
  m.Load(0, {0x02, 0x04, 0x00});  // LJMP 0400h
  int calls = 0;
  m.core.SetFetchOverride(0x0002, [&calls] {
    ++calls;
    return 0x2C;
  });
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x042C);
  EXPECT_EQ(calls, 1);
  m.core.SetFetchOverride(0x0002, [] { return -1; });
  m.core.SetPc(0);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x0400);
}

// RunUntil runs most instructions in its fast loop, which leaves the override's instructions
// to the run loop: the substituted byte must be fetched there too, wherever it falls.
struct OverrideCase {
  const char* name;
  std::vector<uint8_t> code;  // 3 bytes at 0009h, in a loop that stores A at each turn
  uint16_t address;
  uint8_t value;
  // Installed before the run, or by the hook of the first turn's store, as the chip installs
  // it when the program writes its autovector enable.
  bool byTheFirstStore;
  std::vector<uint8_t> stored;
};

class FastOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(FastOverride, SubstitutesTheByteInEveryTurn) {
  const OverrideCase& c = GetParam();
  Machine m(Variant::EzUsb);
  m.Load(0, {0x90, 0xFF, 0x00,           // MOV DPTR,#0FF00h
             0x7F, 0x04,                 // MOV R7,#4
             0x00, 0x00, 0x00, 0x00});   // NOPs: the fast loop runs when the turn gets there
  for (size_t i = 0; i < 3; ++i) m.Code()[0x09 + i] = c.code[i];
  m.Load(0x0C, {0xF0,                    // MOVX @DPTR,A
                0xDF, 0xF6,              // DJNZ R7,0005h
                0x80, 0xFE});            // SJMP $
  int calls = 0;
  auto install = [&] {
    m.core.SetFetchOverride(c.address, [&] {
      ++calls;
      return c.value;
    });
  };
  std::vector<uint8_t> stored;
  m.core.HookXdata(0xFF00, 0xFF00, nullptr, [&](uint16_t, uint8_t v) {
    stored.push_back(v);
    if (c.byTheFirstStore && stored.size() == 1) install();
  });
  if (!c.byTheFirstStore) install();
  m.core.RunUntil(4000);
  EXPECT_EQ(stored, c.stored);
  EXPECT_EQ(calls, c.byTheFirstStore ? 3 : 4);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, FastOverride,
    ::testing::Values(
        // CLR A becomes INC A
        OverrideCase{"Opcode", {0xE4, 0x00, 0x00}, 0x09, 0x04, false, {1, 2, 3, 4}},
        OverrideCase{"SecondByte", {0x74, 0x11, 0x00}, 0x0A, 0x2C, false, {0x2C, 0x2C, 0x2C, 0x2C}},
        OverrideCase{"ThirdByte", {0x75, 0xE0, 0x11}, 0x0B, 0x2C, false, {0x2C, 0x2C, 0x2C, 0x2C}},
        OverrideCase{"InstalledByAHook", {0x74, 0x11, 0x00}, 0x0A, 0x2C, true,
                     {0x11, 0x2C, 0x2C, 0x2C}}),
    [](const auto& p) { return std::string(p.param.name); });

// Hooks run in the middle of an instruction; what they see of the core (PC past the bytes
// fetched so far, the clock with the instruction counted, the instructions before it) is the
// same whether the instruction runs in RunUntil's fast loop or in Step.
struct Seen {
  uint16_t pc;
  uint64_t clocks, instructions;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "pc " << s.pc << " clocks " << s.clocks << " instructions " << s.instructions;
  }
};

TEST(FastLoop, HooksSeeTheCoreAsStepShowsIt) {
  auto run = [](bool steps) {
    Machine m(Variant::Plain8052);
    m.Load(0, {0x90, 0xFF, 0x00,  // MOV DPTR,#0FF00h
               0x7F, 0x05,        // MOV R7,#5
               0xF0,              // MOVX @DPTR,A: xdata write hook
               0xE0,              // MOVX A,@DPTR: xdata read hook
               0xE5, 0x91,        // MOV A,91h: SFR read hook
               0xF5, 0x91,        // MOV 91h,A: SFR write hook
               0xDF, 0xF8,        // DJNZ R7,0005h
               0x80, 0xFE});      // SJMP $
    std::vector<Seen> seen;
    auto look = [&] { seen.push_back({m.core.Pc(), m.core.Clocks(), m.core.Instructions()}); };
    m.core.HookXdata(
        0xFF00, 0xFF00,
        [&](uint16_t) {
          look();
          return uint8_t{0x33};
        },
        [&](uint16_t, uint8_t) { look(); });
    m.core.HookSfr(
        0x91,
        [&] {
          look();
          return uint8_t{0x44};
        },
        [&](uint8_t) { look(); });
    if (steps)
      m.RunTo(0x0D);
    else
      m.core.RunUntil(5000);
    return seen;
  };
  std::vector<Seen> stepped = run(true);
  EXPECT_EQ(stepped.size(), 20u);
  EXPECT_EQ(run(false), stepped);
}

TEST(Memory, XdataHooksClaimTheirRange) {
  Machine m(Variant::EzUsb);
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  m.core.HookXdata(
      0x7F00, 0x7FFF, [](uint16_t a) { return static_cast<uint8_t>(a & 0xFF); },
      [&writes](uint16_t a, uint8_t v) { writes.emplace_back(a, v); });
  m.Load(0, {0x90, 0x7F, 0xAB, 0xE0,   // MOVX A,@DPTR from the hook
             0xF0,                     // MOVX @DPTR,A to the hook
             0x90, 0x7E, 0xFF, 0xF0}); // just below: plain RAM
  for (int i = 0; i < 5; ++i) m.core.Step();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, 0x7FAB);
  EXPECT_EQ(writes[0].second, 0xAB);
  EXPECT_EQ(m.xdata[0x7FAB], 0x00);
  EXPECT_EQ(m.xdata[0x7EFF], 0xAB);
}

}  // namespace
}  // namespace mcs51::testing
