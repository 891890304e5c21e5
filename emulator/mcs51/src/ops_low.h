// The helpers of the instruction handlers and the handlers of opcodes 00h to 7Fh; ops.cpp
// holds the rest and the tables. Only ops.cpp includes this.
#pragma once

#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

// The core as the instruction handlers see it. PC, the clock, the instruction count and the
// memory pointers are copies here: in the fast loop they stay in registers, as the handlers'
// stores to internal RAM and SFRs cannot alias a local. They go back to the core before every
// call that may look at it (an SFR or xdata hook, the fetch override, RETI, a fault) and are
// read again after it, as the call may change them or bring the fast loop's limit down.
struct Cpu {
  // Single-instruction use through OnCore: the core's own override address applies here, so
  // operand fetches can still hit it.
  explicit Cpu(Core& owner) : Cpu(owner, owner.fetchOverrideAddress_) {}
  // overrideAt: the address whose fetch the core's override supplies, -1 for none.
  Cpu(Core& owner, int overrideAt)
      : core(owner),
        iram_(owner.iram_),
        sfr_(owner.sfr_),
        traits_(owner.traits_),
        clockTable_(owner.clockTable_),
        fetchOverrideAddress_(overrideAt) {
    Load();
  }
  // Only the three values the handlers advance go back. Internal RAM and SFRs are references into
  // the core and need no copying.
  void Save() {
    core.pc_ = pc_;
    core.clocks_ = clocks_;
    core.instructions_ = instructions_;
  }
  // Reads more than Save writes, as a call into the core may have swapped a memory pointer or
  // lowered fastLimit_. With limit_ at 0 the fast loop's next clock test ends it right after the
  // current instruction.
  void Load() {
    pc_ = core.pc_;
    clocks_ = core.clocks_;
    instructions_ = core.instructions_;
    limit_ = core.fastLimit_;
    code_ = core.code_;
    xdata_ = core.xdata_;
    xhookLookup_ = core.xhookLookup_;
  }

  // The fast loop's end: the run loop takes over.
  void Leave() {
    Save();
    // RunFastPath computes a new limit on its next entry.
    core.fastLimit_ = 0;
  }
  uint8_t Marks() const { return core.pcMarks_[pc_]; }

  // pc_ moves on before the override test, so the core sees a PC already past the byte, and it
  // wraps from 0xFFFF to 0. An override address of -1 equals no 16-bit address, so the test then
  // never succeeds.
  uint8_t Fetch() {
    uint16_t a = pc_++;
    if (a == fetchOverrideAddress_) [[unlikely]] {
      Save();
      uint8_t v = core.FetchOverridden(a);
      Load();
      return v;
    }
    return code_[a];
  }
  uint8_t CodeByte(uint16_t a) const { return code_[a]; }
  uint8_t XRead(uint16_t a) {
    // One lookup entry covers 256 bytes: address 0x7F92 tests entry 0x7F. A nonzero entry sends
    // the access to the core and leaves xdata_ untouched here.
    if (xhookLookup_[a >> 8]) [[unlikely]] {
      Save();
      uint8_t v = core.XReadHooked(a);
      Load();
      return v;
    }
    return xdata_[a];
  }
  void XWrite(uint16_t a, uint8_t v) {
    if (xhookLookup_[a >> 8]) [[unlikely]] {
      Save();
      core.XWriteHooked(a, v);
      Load();
      return;
    }
    xdata_[a] = v;
  }

  // Direct addresses from 0x80 up are SFRs, stored from index 0: 0xE0 is entry 0x60. The upper
  // half of internal RAM is reached only through @Ri and the stack.
  uint8_t DirRead(uint8_t a) {
    if (a < 0x80) return iram_[a];
    if (core.sfrReadSpecial_[a & 0x7F]) [[unlikely]] {
      Save();
      uint8_t v = core.ReadSfr(a);
      Load();
      return v;
    }
    return sfr_[a & 0x7F];
  }
  // Read-modify-write instructions read port latches, not pins.
  uint8_t DirReadLatch(uint8_t a) {
    if (a < 0x80) return iram_[a];
    // The four ports give their stored byte even when reads of them are marked special. Other
    // addresses take the ordinary read.
    if (a == 0x80 || a == 0x90 || a == 0xA0 || a == 0xB0) return sfr_[a & 0x7F];
    return DirRead(a);
  }
  void DirWrite(uint8_t a, uint8_t v) {
    if (a < 0x80) {
      iram_[a] = v;
      return;
    }
    // Writes have a table of their own, apart from the one DirRead consults, so a register can be
    // special in one direction alone. For a special one the store is left to WriteSfr.
    if (core.sfrSpecial_[a & 0x7F]) [[unlikely]] {
      Save();
      core.WriteSfr(a, v);
      Load();
      return;
    }
    sfr_[a & 0x7F] = v;
  }
  // Bits below 0x80 lie in RAM bytes 0x20 to 0x2F: bit 0x4B is bit 3 of byte 0x29. Above that,
  // clearing the low three bits gives the SFR address: bit 0xD7 is bit 7 of 0xD0. Instructions
  // that write the bit back pass latch as true.
  bool BitRead(uint8_t bit, bool latch) {
    if (bit < 0x80) return (iram_[0x20 + (bit >> 3)] >> (bit & 7)) & 1;
    uint8_t a = bit & 0xF8;
    uint8_t v = latch ? DirReadLatch(a) : DirRead(a);
    return (v >> (bit & 7)) & 1;
  }
  void BitWrite(uint8_t bit, bool value) {
    uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    if (bit < 0x80) {
      uint8_t& b = iram_[0x20 + (bit >> 3)];
      b = static_cast<uint8_t>(value ? (b | mask) : (b & ~mask));
      return;
    }
    uint8_t a = bit & 0xF8;
    // The whole byte is written back, so the other seven bits must come from the latch: a port pin
    // held low from outside would otherwise turn its latch bit to 0.
    uint8_t v = DirReadLatch(a);
    DirWrite(a, static_cast<uint8_t>(value ? (v | mask) : (v & ~mask)));
  }

  uint8_t& Acc() { return sfr_[sfr::ACC & 0x7F]; }
  // Refers to the stored byte itself, past the special-register checks of DirRead and DirWrite.
  uint8_t& PswRaw() { return sfr_[sfr::PSW & 0x7F]; }
  // PSW bits 3 and 4 select the bank as a multiple of 8: with PSW at 0x10, R3 is RAM byte 0x13.
  // The bank is looked up on each call, so a PSW change counts from the next access.
  uint8_t& Reg(int n) { return iram_[(sfr_[sfr::PSW & 0x7F] & 0x18) + n]; }
  uint8_t DptrBase() const {
    return (traits_.dualDataPointer && (sfr_[sfr::DPS & 0x7F] & 1)) ? sfr::DPL1 : sfr::DPL;
  }
  // SP is raised before the store and lowered after the load in Pop. As a byte it wraps from 0xFF
  // to 0, which keeps the index within the 256 bytes of RAM.
  void Push(uint8_t v) {
    uint8_t sp = ++sfr_[sfr::SP & 0x7F];
    iram_[sp] = v;
  }
  uint8_t Pop() { return iram_[sfr_[sfr::SP & 0x7F]--]; }
  void Reti() {
    Save();
    core.Reti();
    Load();
  }
  // A caller that wants the instruction undone must rewind pc_, clocks_ and instructions_ first,
  // as RESERVED does, because Save publishes them before the fault is recorded.
  void SetFault(uint16_t address, uint8_t opcode, const char* message) {
    Save();
    core.SetFault(address, opcode, message);
    Load();
  }

  Core& core;
  std::array<uint8_t, 256>& iram_;
  std::array<uint8_t, 128>& sfr_;
  const VariantTraits& traits_;
  const std::array<uint8_t, 256>& clockTable_;
  uint16_t pc_;
  uint64_t clocks_;
  uint64_t instructions_;
  uint64_t limit_;  // the core's fastLimit_
  const uint8_t* code_;
  uint8_t* xdata_;
  const uint8_t* xhookLookup_;
  // An int, so that -1 can stand for no address.
  const int fetchOverrideAddress_;
};

// A handler starts with pc_ just past its opcode and the base clocks already counted. It must
// fetch each operand byte once, in encoding order, so that pc_ ends at the next instruction, also
// when a branch is not taken.
struct OpsLow {
  static constexpr uint8_t kCy = 0x80, kAc = 0x40, kOv = 0x04;  // PSW bits
  // ----- helpers
  static bool Cy(Cpu& c) { return c.PswRaw() & kCy; }
  static void SetCy(Cpu& c, bool v) {
    c.PswRaw() = static_cast<uint8_t>((c.PswRaw() & ~kCy) | (v ? kCy : 0));
  }
  static uint8_t Indirect(Cpu& c, int i) { return c.iram_[c.Reg(i)]; }
  static uint8_t& IndirectRef(Cpu& c, int i) { return c.iram_[c.Reg(i)]; }
  // The offset is signed and counts from the end of the instruction, so rel must be fetched before
  // the call. A two-byte SJMP at 0x0100 with rel 0xFE goes from 0x0102 back to 0x0100.
  static void Jump(Cpu& c, uint8_t rel) {
    c.pc_ = static_cast<uint16_t>(c.pc_ + static_cast<int8_t>(rel));
  }
  static void Add(Cpu& c, uint8_t v, unsigned carry) {
    unsigned a = c.Acc();
    unsigned r = a + v + carry;
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kAc | kOv));
    if (r > 0xFF) psw |= kCy;
    if ((a & 0x0F) + (v & 0x0F) + carry > 0x0F) psw |= kAc;
    // Signed overflow: both operands have the same sign and the result has the other. 0x7F + 0x01
    // gives 0x80 with OV and AC set and CY clear.
    if (~(a ^ v) & (a ^ r) & 0x80) psw |= kOv;
    c.PswRaw() = psw;
    c.Acc() = static_cast<uint8_t>(r);
  }
  static void Subb(Cpu& c, uint8_t v) {
    unsigned a = c.Acc();
    unsigned borrow = Cy(c) ? 1 : 0;
    unsigned r = a - v - borrow;
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kAc | kOv));
    // The sum is wider than a byte, so v = 0xFF with a borrow compares against 0x100 and borrows
    // for every A.
    if (a < v + borrow) psw |= kCy;
    if ((a & 0x0F) < (v & 0x0F) + borrow) psw |= kAc;
    // Overflow needs operands of different signs and a result whose sign differs from A: 0x80 -
    // 0x01 gives 0x7F with OV set.
    if ((a ^ v) & (a ^ r) & 0x80) psw |= kOv;
    c.PswRaw() = psw;
    c.Acc() = static_cast<uint8_t>(r);
  }
  // The caller has fetched the compared operand, so the next byte is the offset. CY is updated
  // whether or not the jump is taken: 5 against 9 sets it and jumps, 5 against 5 clears it and
  // falls through.
  static void Cjne(Cpu& c, uint8_t x, uint8_t y) {
    uint8_t rel = c.Fetch();
    SetCy(c, x < y);
    if (x != y) Jump(c, rel);
  }
  // Relies on the high byte directly following the low byte in the SFR space, for either data
  // pointer.
  static uint16_t DptrValue(Cpu& c) {
    uint8_t base = c.DptrBase() & 0x7F;
    return static_cast<uint16_t>(c.sfr_[base] | (c.sfr_[base + 1] << 8));
  }
  static void SetDptr(Cpu& c, uint16_t v) {
    uint8_t base = c.DptrBase() & 0x7F;
    c.sfr_[base] = static_cast<uint8_t>(v);
    c.sfr_[base + 1] = static_cast<uint8_t>(v >> 8);
  }
  static uint16_t RiAddress(Cpu& c, int i) {
    // MOVX @Ri takes its high address byte from MPAGE on the EZ-USB and from the P2 latch on a
    // plain 8052.
    uint8_t high = c.sfr_[c.traits_.movxPageSfr & 0x7F];
    return static_cast<uint16_t>((high << 8) | c.Reg(i));
  }
  // Adds 0 to 7 machine cycles, from the low three bits of CKCON. The MOVX handlers call it before
  // the access, so a hook sees the clock with the stretch included.
  static void Stretch(Cpu& c) {
    if (c.traits_.movxStretch)
      c.clocks_ += static_cast<unsigned>(c.traits_.clocksPerMachineCycle) * (c.sfr_[sfr::CKCON & 0x7F] & 7u);
  }

  // ----- handlers, in opcode order
  static void NOP(Cpu&) {}
  static void AJMP(Cpu& c) {
    // The opcode holds target bits 8 to 10 and is not passed in, so it is read again before Fetch
    // moves pc_. The cast wraps 0 - 1 to 0xFFFF.
    uint8_t op = c.code_[static_cast<uint16_t>(c.pc_ - 1)];
    uint8_t low = c.Fetch();
    // The 2 KB block is that of the next instruction: opcode 0x61 at 0x07FE with operand 0x34
    // leaves pc_ at 0x0800 and jumps to 0x0B34.
    c.pc_ = static_cast<uint16_t>((c.pc_ & 0xF800) | ((op & 0xE0) << 3) | low);
  }
  static void LJMP(Cpu& c) {
    uint8_t hi = c.Fetch();
    uint8_t lo = c.Fetch();
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RR_A(Cpu& c) {
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a >> 1) | (a << 7));
  }
  static void INC_A(Cpu& c) { ++c.Acc(); }
  static void INC_direct(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, static_cast<uint8_t>(c.DirReadLatch(a) + 1));
  }
  template <int i>
  static void INC_iRi(Cpu& c) { ++IndirectRef(c, i); }
  template <int n>
  static void INC_Rn(Cpu& c) { ++c.Reg(n); }
  static void JBC(Cpu& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (c.BitRead(bit, true)) {
      // Cleared before the jump, so a hook on the write sees the PC after this instruction, not
      // the target. A bit that is already clear causes no write.
      c.BitWrite(bit, false);
      Jump(c, rel);
    }
  }
  static void ACALL(Cpu& c) {
    uint8_t op = c.code_[static_cast<uint16_t>(c.pc_ - 1)];
    uint8_t low = c.Fetch();
    // Low byte first, high byte on top, as in EnterInterrupt; RET pops them in reverse. pc_ is
    // already past the operand, so it is the return address.
    c.Push(static_cast<uint8_t>(c.pc_));
    c.Push(static_cast<uint8_t>(c.pc_ >> 8));
    c.pc_ = static_cast<uint16_t>((c.pc_ & 0xF800) | ((op & 0xE0) << 3) | low);
  }
  static void LCALL(Cpu& c) {
    uint8_t hi = c.Fetch();
    uint8_t lo = c.Fetch();
    c.Push(static_cast<uint8_t>(c.pc_));
    c.Push(static_cast<uint8_t>(c.pc_ >> 8));
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RRC_A(Cpu& c) {
    uint8_t a = c.Acc();
    // The old carry must be kept before SetCy replaces it: A = 0x01 with CY set gives A = 0x80 and
    // CY set.
    bool cy = Cy(c);
    SetCy(c, a & 1);
    c.Acc() = static_cast<uint8_t>((a >> 1) | (cy ? 0x80 : 0));
  }
  static void DEC_A(Cpu& c) { --c.Acc(); }
  static void DEC_direct(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, static_cast<uint8_t>(c.DirReadLatch(a) - 1));
  }
  template <int i>
  static void DEC_iRi(Cpu& c) { --IndirectRef(c, i); }
  template <int n>
  static void DEC_Rn(Cpu& c) { --c.Reg(n); }
  static void JB(Cpu& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (c.BitRead(bit, false)) Jump(c, rel);
  }
  static void RET(Cpu& c) {
    uint8_t hi = c.Pop();
    uint8_t lo = c.Pop();
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RL_A(Cpu& c) {
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a << 1) | (a >> 7));
  }
  static void ADD_A_imm(Cpu& c) { Add(c, c.Fetch(), 0); }
  static void ADD_A_direct(Cpu& c) { Add(c, c.DirRead(c.Fetch()), 0); }
  template <int i>
  static void ADD_A_iRi(Cpu& c) { Add(c, Indirect(c, i), 0); }
  template <int n>
  static void ADD_A_Rn(Cpu& c) { Add(c, c.Reg(n), 0); }
  static void JNB(Cpu& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (!c.BitRead(bit, false)) Jump(c, rel);
  }
  static void RETI(Cpu& c) {
    // The return address is popped first, so the core already has the resumed PC when its Reti
    // ends the handler's priority level.
    RET(c);
    c.Reti();
  }
  static void RLC_A(Cpu& c) {
    uint8_t a = c.Acc();
    bool cy = Cy(c);
    SetCy(c, a & 0x80);
    c.Acc() = static_cast<uint8_t>((a << 1) | (cy ? 1 : 0));
  }
  static void ADDC_A_imm(Cpu& c) { Add(c, c.Fetch(), Cy(c)); }
  static void ADDC_A_direct(Cpu& c) { Add(c, c.DirRead(c.Fetch()), Cy(c)); }
  template <int i>
  static void ADDC_A_iRi(Cpu& c) { Add(c, Indirect(c, i), Cy(c)); }
  template <int n>
  static void ADDC_A_Rn(Cpu& c) { Add(c, c.Reg(n), Cy(c)); }
  static void JC(Cpu& c) {
    uint8_t rel = c.Fetch();
    if (Cy(c)) Jump(c, rel);
  }
  static void ORL_direct_A(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) | c.Acc());
  }
  static void ORL_direct_imm(Cpu& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) | v);
  }
  static void ORL_A_imm(Cpu& c) { c.Acc() |= c.Fetch(); }
  static void ORL_A_direct(Cpu& c) { c.Acc() |= c.DirRead(c.Fetch()); }
  template <int i>
  static void ORL_A_iRi(Cpu& c) { c.Acc() |= Indirect(c, i); }
  template <int n>
  static void ORL_A_Rn(Cpu& c) { c.Acc() |= c.Reg(n); }
  static void JNC(Cpu& c) {
    uint8_t rel = c.Fetch();
    if (!Cy(c)) Jump(c, rel);
  }
  static void ANL_direct_A(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) & c.Acc());
  }
  static void ANL_direct_imm(Cpu& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) & v);
  }
  static void ANL_A_imm(Cpu& c) { c.Acc() &= c.Fetch(); }
  static void ANL_A_direct(Cpu& c) { c.Acc() &= c.DirRead(c.Fetch()); }
  template <int i>
  static void ANL_A_iRi(Cpu& c) { c.Acc() &= Indirect(c, i); }
  template <int n>
  static void ANL_A_Rn(Cpu& c) { c.Acc() &= c.Reg(n); }
  static void JZ(Cpu& c) {
    uint8_t rel = c.Fetch();
    // Tests A itself, as the PSW has no zero flag.
    if (c.Acc() == 0) Jump(c, rel);
  }
  static void XRL_direct_A(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) ^ c.Acc());
  }
  static void XRL_direct_imm(Cpu& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) ^ v);
  }
  static void XRL_A_imm(Cpu& c) { c.Acc() ^= c.Fetch(); }
  static void XRL_A_direct(Cpu& c) { c.Acc() ^= c.DirRead(c.Fetch()); }
  template <int i>
  static void XRL_A_iRi(Cpu& c) { c.Acc() ^= Indirect(c, i); }
  template <int n>
  static void XRL_A_Rn(Cpu& c) { c.Acc() ^= c.Reg(n); }
  static void JNZ(Cpu& c) {
    uint8_t rel = c.Fetch();
    if (c.Acc() != 0) Jump(c, rel);
  }
  static void ORL_C_bit(Cpu& c) {
    bool b = c.BitRead(c.Fetch(), false);
    if (b) SetCy(c, true);
  }
  // A is unsigned, so the jump reaches 0 to 255 bytes past DPTR and wraps at 64 KB: 0xFFF0 + 0x20
  // goes to 0x0010.
  static void JMP_iA_DPTR(Cpu& c) { c.pc_ = static_cast<uint16_t>(DptrValue(c) + c.Acc()); }
  static void MOV_A_imm(Cpu& c) { c.Acc() = c.Fetch(); }
  static void MOV_direct_imm(Cpu& c) {
    // Fetched in a statement of its own, because C++ does not fix the order in which two Fetch
    // arguments of one call would run.
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.Fetch());
  }
  template <int i>
  static void MOV_iRi_imm(Cpu& c) { IndirectRef(c, i) = c.Fetch(); }
  template <int n>
  static void MOV_Rn_imm(Cpu& c) { c.Reg(n) = c.Fetch(); }
};

}  // namespace mcs51
