// The helpers of the instruction handlers and the handlers of opcodes 00h to 7Fh; ops.cpp
// holds the rest and the tables. Only ops.cpp includes this.
#pragma once

#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

struct OpsLow {
  static constexpr uint8_t kCy = 0x80, kAc = 0x40, kOv = 0x04;  // PSW bits
  // ----- helpers
  static bool Cy(Core& c) { return c.PswRaw() & kCy; }
  static void SetCy(Core& c, bool v) {
    c.PswRaw() = static_cast<uint8_t>((c.PswRaw() & ~kCy) | (v ? kCy : 0));
  }
  static uint8_t Indirect(Core& c, int i) { return c.iram_[c.Reg(i)]; }
  static uint8_t& IndirectRef(Core& c, int i) { return c.iram_[c.Reg(i)]; }
  static void Jump(Core& c, uint8_t rel) {
    c.pc_ = static_cast<uint16_t>(c.pc_ + static_cast<int8_t>(rel));
  }
  static void Add(Core& c, uint8_t v, unsigned carry) {
    unsigned a = c.Acc();
    unsigned r = a + v + carry;
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kAc | kOv));
    if (r > 0xFF) psw |= kCy;
    if ((a & 0x0F) + (v & 0x0F) + carry > 0x0F) psw |= kAc;
    if (~(a ^ v) & (a ^ r) & 0x80) psw |= kOv;
    c.PswRaw() = psw;
    c.Acc() = static_cast<uint8_t>(r);
  }
  static void Subb(Core& c, uint8_t v) {
    unsigned a = c.Acc();
    unsigned borrow = Cy(c) ? 1 : 0;
    unsigned r = a - v - borrow;
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kAc | kOv));
    if (a < v + borrow) psw |= kCy;
    if ((a & 0x0F) < (v & 0x0F) + borrow) psw |= kAc;
    if ((a ^ v) & (a ^ r) & 0x80) psw |= kOv;
    c.PswRaw() = psw;
    c.Acc() = static_cast<uint8_t>(r);
  }
  static void Cjne(Core& c, uint8_t x, uint8_t y) {
    uint8_t rel = c.Fetch();
    SetCy(c, x < y);
    if (x != y) Jump(c, rel);
  }
  static uint16_t DptrValue(Core& c) {
    uint8_t base = c.DptrBase() & 0x7F;
    return static_cast<uint16_t>(c.sfr_[base] | (c.sfr_[base + 1] << 8));
  }
  static void SetDptr(Core& c, uint16_t v) {
    uint8_t base = c.DptrBase() & 0x7F;
    c.sfr_[base] = static_cast<uint8_t>(v);
    c.sfr_[base + 1] = static_cast<uint8_t>(v >> 8);
  }
  static uint16_t RiAddress(Core& c, int i) {
    // MOVX @Ri takes its high address byte from MPAGE on the EZ-USB and from the P2 latch on a
    // plain 8052.
    uint8_t high = c.sfr_[c.traits_.movxPageSfr & 0x7F];
    return static_cast<uint16_t>((high << 8) | c.Reg(i));
  }
  static void Stretch(Core& c) {
    if (c.traits_.movxStretch)
      c.clocks_ += static_cast<unsigned>(c.traits_.clocksPerMachineCycle) * (c.sfr_[sfr::CKCON & 0x7F] & 7u);
  }

  // ----- handlers, in opcode order
  static void NOP(Core&) {}
  static void AJMP(Core& c) {
    uint8_t op = c.code_[static_cast<uint16_t>(c.pc_ - 1)];
    uint8_t low = c.Fetch();
    c.pc_ = static_cast<uint16_t>((c.pc_ & 0xF800) | ((op & 0xE0) << 3) | low);
  }
  static void LJMP(Core& c) {
    uint8_t hi = c.Fetch();
    uint8_t lo = c.Fetch();
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RR_A(Core& c) {
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a >> 1) | (a << 7));
  }
  static void INC_A(Core& c) { ++c.Acc(); }
  static void INC_direct(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, static_cast<uint8_t>(c.DirReadLatch(a) + 1));
  }
  template <int i>
  static void INC_iRi(Core& c) { ++IndirectRef(c, i); }
  template <int n>
  static void INC_Rn(Core& c) { ++c.Reg(n); }
  static void JBC(Core& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (c.BitRead(bit, true)) {
      c.BitWrite(bit, false);
      Jump(c, rel);
    }
  }
  static void ACALL(Core& c) {
    uint8_t op = c.code_[static_cast<uint16_t>(c.pc_ - 1)];
    uint8_t low = c.Fetch();
    c.Push(static_cast<uint8_t>(c.pc_));
    c.Push(static_cast<uint8_t>(c.pc_ >> 8));
    c.pc_ = static_cast<uint16_t>((c.pc_ & 0xF800) | ((op & 0xE0) << 3) | low);
  }
  static void LCALL(Core& c) {
    uint8_t hi = c.Fetch();
    uint8_t lo = c.Fetch();
    c.Push(static_cast<uint8_t>(c.pc_));
    c.Push(static_cast<uint8_t>(c.pc_ >> 8));
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RRC_A(Core& c) {
    uint8_t a = c.Acc();
    bool cy = Cy(c);
    SetCy(c, a & 1);
    c.Acc() = static_cast<uint8_t>((a >> 1) | (cy ? 0x80 : 0));
  }
  static void DEC_A(Core& c) { --c.Acc(); }
  static void DEC_direct(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, static_cast<uint8_t>(c.DirReadLatch(a) - 1));
  }
  template <int i>
  static void DEC_iRi(Core& c) { --IndirectRef(c, i); }
  template <int n>
  static void DEC_Rn(Core& c) { --c.Reg(n); }
  static void JB(Core& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (c.BitRead(bit, false)) Jump(c, rel);
  }
  static void RET(Core& c) {
    uint8_t hi = c.Pop();
    uint8_t lo = c.Pop();
    c.pc_ = static_cast<uint16_t>((hi << 8) | lo);
  }
  static void RL_A(Core& c) {
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a << 1) | (a >> 7));
  }
  static void ADD_A_imm(Core& c) { Add(c, c.Fetch(), 0); }
  static void ADD_A_direct(Core& c) { Add(c, c.DirRead(c.Fetch()), 0); }
  template <int i>
  static void ADD_A_iRi(Core& c) { Add(c, Indirect(c, i), 0); }
  template <int n>
  static void ADD_A_Rn(Core& c) { Add(c, c.Reg(n), 0); }
  static void JNB(Core& c) {
    uint8_t bit = c.Fetch();
    uint8_t rel = c.Fetch();
    if (!c.BitRead(bit, false)) Jump(c, rel);
  }
  static void RETI(Core& c) {
    RET(c);
    c.Reti();
  }
  static void RLC_A(Core& c) {
    uint8_t a = c.Acc();
    bool cy = Cy(c);
    SetCy(c, a & 0x80);
    c.Acc() = static_cast<uint8_t>((a << 1) | (cy ? 1 : 0));
  }
  static void ADDC_A_imm(Core& c) { Add(c, c.Fetch(), Cy(c)); }
  static void ADDC_A_direct(Core& c) { Add(c, c.DirRead(c.Fetch()), Cy(c)); }
  template <int i>
  static void ADDC_A_iRi(Core& c) { Add(c, Indirect(c, i), Cy(c)); }
  template <int n>
  static void ADDC_A_Rn(Core& c) { Add(c, c.Reg(n), Cy(c)); }
  static void JC(Core& c) {
    uint8_t rel = c.Fetch();
    if (Cy(c)) Jump(c, rel);
  }
  static void ORL_direct_A(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) | c.Acc());
  }
  static void ORL_direct_imm(Core& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) | v);
  }
  static void ORL_A_imm(Core& c) { c.Acc() |= c.Fetch(); }
  static void ORL_A_direct(Core& c) { c.Acc() |= c.DirRead(c.Fetch()); }
  template <int i>
  static void ORL_A_iRi(Core& c) { c.Acc() |= Indirect(c, i); }
  template <int n>
  static void ORL_A_Rn(Core& c) { c.Acc() |= c.Reg(n); }
  static void JNC(Core& c) {
    uint8_t rel = c.Fetch();
    if (!Cy(c)) Jump(c, rel);
  }
  static void ANL_direct_A(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) & c.Acc());
  }
  static void ANL_direct_imm(Core& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) & v);
  }
  static void ANL_A_imm(Core& c) { c.Acc() &= c.Fetch(); }
  static void ANL_A_direct(Core& c) { c.Acc() &= c.DirRead(c.Fetch()); }
  template <int i>
  static void ANL_A_iRi(Core& c) { c.Acc() &= Indirect(c, i); }
  template <int n>
  static void ANL_A_Rn(Core& c) { c.Acc() &= c.Reg(n); }
  static void JZ(Core& c) {
    uint8_t rel = c.Fetch();
    if (c.Acc() == 0) Jump(c, rel);
  }
  static void XRL_direct_A(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) ^ c.Acc());
  }
  static void XRL_direct_imm(Core& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.Fetch();
    c.DirWrite(a, c.DirReadLatch(a) ^ v);
  }
  static void XRL_A_imm(Core& c) { c.Acc() ^= c.Fetch(); }
  static void XRL_A_direct(Core& c) { c.Acc() ^= c.DirRead(c.Fetch()); }
  template <int i>
  static void XRL_A_iRi(Core& c) { c.Acc() ^= Indirect(c, i); }
  template <int n>
  static void XRL_A_Rn(Core& c) { c.Acc() ^= c.Reg(n); }
  static void JNZ(Core& c) {
    uint8_t rel = c.Fetch();
    if (c.Acc() != 0) Jump(c, rel);
  }
  static void ORL_C_bit(Core& c) {
    bool b = c.BitRead(c.Fetch(), false);
    if (b) SetCy(c, true);
  }
  static void JMP_iA_DPTR(Core& c) { c.pc_ = static_cast<uint16_t>(DptrValue(c) + c.Acc()); }
  static void MOV_A_imm(Core& c) { c.Acc() = c.Fetch(); }
  static void MOV_direct_imm(Core& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.Fetch());
  }
  template <int i>
  static void MOV_iRi_imm(Core& c) { IndirectRef(c, i) = c.Fetch(); }
  template <int n>
  static void MOV_Rn_imm(Core& c) { c.Reg(n) = c.Fetch(); }
};

}  // namespace mcs51
