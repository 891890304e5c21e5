// The instruction handlers. The run loop has fetched the opcode and counted its clocks before a
// handler runs, so effects a handler starts (a serial transmission, a MOVX hook) happen at the
// end of the instruction.
#include "emulator/mcs51/src/ops.h"
#include "emulator/mcs51/src/ops_low.h"

#include <algorithm>
#include <utility>

namespace mcs51 {

struct Ops : OpsLow {
  static void SJMP(Cpu& c) { Jump(c, c.Fetch()); }
  static void ANL_C_bit(Cpu& c) {
    bool b = c.BitRead(c.Fetch(), false);
    if (!b) SetCy(c, false);
  }
  static void MOVC_A_iA_PC(Cpu& c) {
    c.Acc() = c.CodeByte(static_cast<uint16_t>(c.pc_ + c.Acc()));
  }
  static void DIV_AB(Cpu& c) {
    uint8_t a = c.Acc();
    uint8_t& b = c.sfr_[sfr::B & 0x7F];
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kOv));
    if (b == 0) {
      psw |= kOv;  // the quotient and remainder are undefined; A and B are left as they are
    } else {
      c.Acc() = static_cast<uint8_t>(a / b);
      b = static_cast<uint8_t>(a % b);
    }
    c.PswRaw() = psw;
  }
  static void MOV_direct_direct(Cpu& c) {
    uint8_t src = c.Fetch();
    uint8_t dst = c.Fetch();
    c.DirWrite(dst, c.DirRead(src));
  }
  template <int i>
  static void MOV_direct_iRi(Cpu& c) { c.DirWrite(c.Fetch(), Indirect(c, i)); }
  template <int n>
  static void MOV_direct_Rn(Cpu& c) { c.DirWrite(c.Fetch(), c.Reg(n)); }
  static void MOV_DPTR_imm(Cpu& c) {
    uint8_t hi = c.Fetch();
    uint8_t lo = c.Fetch();
    SetDptr(c, static_cast<uint16_t>((hi << 8) | lo));
  }
  static void MOV_bit_C(Cpu& c) { c.BitWrite(c.Fetch(), Cy(c)); }
  static void MOVC_A_iA_DPTR(Cpu& c) {
    c.Acc() = c.CodeByte(static_cast<uint16_t>(DptrValue(c) + c.Acc()));
  }
  static void SUBB_A_imm(Cpu& c) { Subb(c, c.Fetch()); }
  static void SUBB_A_direct(Cpu& c) { Subb(c, c.DirRead(c.Fetch())); }
  template <int i>
  static void SUBB_A_iRi(Cpu& c) { Subb(c, Indirect(c, i)); }
  template <int n>
  static void SUBB_A_Rn(Cpu& c) { Subb(c, c.Reg(n)); }
  static void ORL_C_nbit(Cpu& c) {
    bool b = c.BitRead(c.Fetch(), false);
    if (!b) SetCy(c, true);
  }
  static void MOV_C_bit(Cpu& c) { SetCy(c, c.BitRead(c.Fetch(), false)); }
  static void INC_DPTR(Cpu& c) { SetDptr(c, static_cast<uint16_t>(DptrValue(c) + 1)); }
  static void MUL_AB(Cpu& c) {
    unsigned r = unsigned{c.Acc()} * c.sfr_[sfr::B & 0x7F];
    c.Acc() = static_cast<uint8_t>(r);
    c.sfr_[sfr::B & 0x7F] = static_cast<uint8_t>(r >> 8);
    uint8_t psw = c.PswRaw() & static_cast<uint8_t>(~(kCy | kOv));
    if (r > 0xFF) psw |= kOv;
    c.PswRaw() = psw;
  }
  static void RESERVED(Cpu& c) {
    uint16_t at = static_cast<uint16_t>(c.pc_ - 1);
    c.clocks_ -= c.clockTable_[0xA5];
    c.pc_ = at;
    --c.instructions_;  // the loop counts it after this; it never ran
    c.SetFault(at, 0xA5, "reserved opcode 0xA5");
  }
  template <int i>
  static void MOV_iRi_direct(Cpu& c) { IndirectRef(c, i) = c.DirRead(c.Fetch()); }
  template <int n>
  static void MOV_Rn_direct(Cpu& c) { c.Reg(n) = c.DirRead(c.Fetch()); }
  static void ANL_C_nbit(Cpu& c) {
    bool b = c.BitRead(c.Fetch(), false);
    if (b) SetCy(c, false);
  }
  static void CPL_bit(Cpu& c) {
    uint8_t bit = c.Fetch();
    c.BitWrite(bit, !c.BitRead(bit, true));
  }
  static void CPL_C(Cpu& c) { c.PswRaw() ^= kCy; }
  static void CJNE_A_imm(Cpu& c) {
    uint8_t v = c.Fetch();
    Cjne(c, c.Acc(), v);
  }
  static void CJNE_A_direct(Cpu& c) {
    uint8_t v = c.DirRead(c.Fetch());
    Cjne(c, c.Acc(), v);
  }
  template <int i>
  static void CJNE_iRi_imm(Cpu& c) {
    uint8_t v = c.Fetch();
    Cjne(c, Indirect(c, i), v);
  }
  template <int n>
  static void CJNE_Rn_imm(Cpu& c) {
    uint8_t v = c.Fetch();
    Cjne(c, c.Reg(n), v);
  }
  static void PUSH(Cpu& c) {
    // SP moves first, so PUSH SP stores the incremented pointer.
    uint8_t a = c.Fetch();
    uint8_t sp = ++c.sfr_[sfr::SP & 0x7F];
    c.iram_[sp] = c.DirRead(a);
  }
  static void CLR_bit(Cpu& c) { c.BitWrite(c.Fetch(), false); }
  static void CLR_C(Cpu& c) { SetCy(c, false); }
  static void SWAP_A(Cpu& c) {
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a << 4) | (a >> 4));
  }
  static void XCH_A_direct(Cpu& c) {
    uint8_t a = c.Fetch();
    uint8_t v = c.DirRead(a);
    c.DirWrite(a, c.Acc());
    c.Acc() = v;
  }
  template <int i>
  static void XCH_A_iRi(Cpu& c) {
    uint8_t& m = IndirectRef(c, i);
    uint8_t v = m;
    m = c.Acc();
    c.Acc() = v;
  }
  template <int n>
  static void XCH_A_Rn(Cpu& c) {
    uint8_t& m = c.Reg(n);
    uint8_t v = m;
    m = c.Acc();
    c.Acc() = v;
  }
  static void POP(Cpu& c) {
    uint8_t a = c.Fetch();
    c.DirWrite(a, c.Pop());
  }
  static void SETB_bit(Cpu& c) { c.BitWrite(c.Fetch(), true); }
  static void SETB_C(Cpu& c) { SetCy(c, true); }
  static void DA_A(Cpu& c) {
    unsigned a = c.Acc();
    bool cy = Cy(c);
    if ((a & 0x0F) > 9 || (c.PswRaw() & kAc)) {
      a += 0x06;
      if (a > 0xFF) cy = true;
      a &= 0xFF;
    }
    if ((a >> 4) > 9 || cy) {
      a += 0x60;
      if (a > 0xFF) cy = true;
    }
    c.Acc() = static_cast<uint8_t>(a);
    SetCy(c, cy);
  }
  static void DJNZ_direct(Cpu& c) {
    uint8_t a = c.Fetch();
    uint8_t rel = c.Fetch();
    uint8_t v = static_cast<uint8_t>(c.DirReadLatch(a) - 1);
    c.DirWrite(a, v);
    if (v != 0) Jump(c, rel);
  }
  template <int i>
  static void XCHD_A_iRi(Cpu& c) {
    uint8_t& m = IndirectRef(c, i);
    uint8_t a = c.Acc();
    c.Acc() = static_cast<uint8_t>((a & 0xF0) | (m & 0x0F));
    m = static_cast<uint8_t>((m & 0xF0) | (a & 0x0F));
  }
  template <int n>
  static void DJNZ_Rn(Cpu& c) {
    uint8_t rel = c.Fetch();
    if (--c.Reg(n) != 0) Jump(c, rel);
  }
  static void MOVX_A_iDPTR(Cpu& c) {
    Stretch(c);
    c.Acc() = c.XRead(DptrValue(c));
  }
  template <int i>
  static void MOVX_A_iRi(Cpu& c) {
    Stretch(c);
    c.Acc() = c.XRead(RiAddress(c, i));
  }
  static void CLR_A(Cpu& c) { c.Acc() = 0; }
  static void MOV_A_direct(Cpu& c) { c.Acc() = c.DirRead(c.Fetch()); }
  template <int i>
  static void MOV_A_iRi(Cpu& c) { c.Acc() = Indirect(c, i); }
  template <int n>
  static void MOV_A_Rn(Cpu& c) { c.Acc() = c.Reg(n); }
  static void MOVX_iDPTR_A(Cpu& c) {
    Stretch(c);
    c.XWrite(DptrValue(c), c.Acc());
  }
  template <int i>
  static void MOVX_iRi_A(Cpu& c) {
    Stretch(c);
    c.XWrite(RiAddress(c, i), c.Acc());
  }
  static void CPL_A(Cpu& c) { c.Acc() = static_cast<uint8_t>(~c.Acc()); }
  static void MOV_direct_A(Cpu& c) { c.DirWrite(c.Fetch(), c.Acc()); }
  template <int i>
  static void MOV_iRi_A(Cpu& c) { IndirectRef(c, i) = c.Acc(); }
  template <int n>
  static void MOV_Rn_A(Cpu& c) { c.Reg(n) = c.Acc(); }
};

#define RI2(name) &Ops::name<0>, &Ops::name<1>
#define RN8(name)                                                                         \
  &Ops::name<0>, &Ops::name<1>, &Ops::name<2>, &Ops::name<3>, &Ops::name<4>, &Ops::name<5>, \
      &Ops::name<6>, &Ops::name<7>

constexpr std::array<void (*)(Cpu&), 256> kTable = {
    // 0x00
    &Ops::NOP, &Ops::AJMP, &Ops::LJMP, &Ops::RR_A, &Ops::INC_A, &Ops::INC_direct, RI2(INC_iRi),
    RN8(INC_Rn),
    // 0x10
    &Ops::JBC, &Ops::ACALL, &Ops::LCALL, &Ops::RRC_A, &Ops::DEC_A, &Ops::DEC_direct,
    RI2(DEC_iRi), RN8(DEC_Rn),
    // 0x20
    &Ops::JB, &Ops::AJMP, &Ops::RET, &Ops::RL_A, &Ops::ADD_A_imm, &Ops::ADD_A_direct,
    RI2(ADD_A_iRi), RN8(ADD_A_Rn),
    // 0x30
    &Ops::JNB, &Ops::ACALL, &Ops::RETI, &Ops::RLC_A, &Ops::ADDC_A_imm, &Ops::ADDC_A_direct,
    RI2(ADDC_A_iRi), RN8(ADDC_A_Rn),
    // 0x40
    &Ops::JC, &Ops::AJMP, &Ops::ORL_direct_A, &Ops::ORL_direct_imm, &Ops::ORL_A_imm,
    &Ops::ORL_A_direct, RI2(ORL_A_iRi), RN8(ORL_A_Rn),
    // 0x50
    &Ops::JNC, &Ops::ACALL, &Ops::ANL_direct_A, &Ops::ANL_direct_imm, &Ops::ANL_A_imm,
    &Ops::ANL_A_direct, RI2(ANL_A_iRi), RN8(ANL_A_Rn),
    // 0x60
    &Ops::JZ, &Ops::AJMP, &Ops::XRL_direct_A, &Ops::XRL_direct_imm, &Ops::XRL_A_imm,
    &Ops::XRL_A_direct, RI2(XRL_A_iRi), RN8(XRL_A_Rn),
    // 0x70
    &Ops::JNZ, &Ops::ACALL, &Ops::ORL_C_bit, &Ops::JMP_iA_DPTR, &Ops::MOV_A_imm,
    &Ops::MOV_direct_imm, RI2(MOV_iRi_imm), RN8(MOV_Rn_imm),
    // 0x80
    &Ops::SJMP, &Ops::AJMP, &Ops::ANL_C_bit, &Ops::MOVC_A_iA_PC, &Ops::DIV_AB,
    &Ops::MOV_direct_direct, RI2(MOV_direct_iRi), RN8(MOV_direct_Rn),
    // 0x90
    &Ops::MOV_DPTR_imm, &Ops::ACALL, &Ops::MOV_bit_C, &Ops::MOVC_A_iA_DPTR, &Ops::SUBB_A_imm,
    &Ops::SUBB_A_direct, RI2(SUBB_A_iRi), RN8(SUBB_A_Rn),
    // 0xA0
    &Ops::ORL_C_nbit, &Ops::AJMP, &Ops::MOV_C_bit, &Ops::INC_DPTR, &Ops::MUL_AB, &Ops::RESERVED,
    RI2(MOV_iRi_direct), RN8(MOV_Rn_direct),
    // 0xB0
    &Ops::ANL_C_nbit, &Ops::ACALL, &Ops::CPL_bit, &Ops::CPL_C, &Ops::CJNE_A_imm,
    &Ops::CJNE_A_direct, RI2(CJNE_iRi_imm), RN8(CJNE_Rn_imm),
    // 0xC0
    &Ops::PUSH, &Ops::AJMP, &Ops::CLR_bit, &Ops::CLR_C, &Ops::SWAP_A, &Ops::XCH_A_direct,
    RI2(XCH_A_iRi), RN8(XCH_A_Rn),
    // 0xD0
    &Ops::POP, &Ops::ACALL, &Ops::SETB_bit, &Ops::SETB_C, &Ops::DA_A, &Ops::DJNZ_direct,
    RI2(XCHD_A_iRi), RN8(DJNZ_Rn),
    // 0xE0
    &Ops::MOVX_A_iDPTR, &Ops::AJMP, RI2(MOVX_A_iRi), &Ops::CLR_A, &Ops::MOV_A_direct,
    RI2(MOV_A_iRi), RN8(MOV_A_Rn),
    // 0xF0
    &Ops::MOVX_iDPTR_A, &Ops::ACALL, RI2(MOVX_iRi_A), &Ops::CPL_A, &Ops::MOV_direct_A,
    RI2(MOV_iRi_A), RN8(MOV_Rn_A),
};

#undef RI2
#undef RN8

// The run loop's single instruction: the handler over a copy of the core's hot state.
template <size_t op>
void OnCore(Core& core) {
  Cpu c(core);
  kTable[op](c);
  c.Save();
}

template <size_t... op>
constexpr std::array<OpHandler, 256> CoreTable(std::index_sequence<op...>) {
  return {&OnCore<op>...};
}

const std::array<OpHandler, 256> kOpHandlers = CoreTable(std::make_index_sequence<256>());

// The run loop's fast path: the same handlers, each inlined, with threaded dispatch: every
// handler ends in a jump of its own to the next one, which the processor predicts far better
// than the single jump of a switch. kMarks: some code address is marked (the breakpoint, a
// loop head, the fetch override) and stops the loop; without marks each instruction tests
// its clock alone.
template <bool kMarks>
[[gnu::flatten]] void FastLoop(Core& core, uint8_t marks) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#define MCS51_ROW(h, X)                                                                       \
  X(h, 0) X(h, 1) X(h, 2) X(h, 3) X(h, 4) X(h, 5) X(h, 6) X(h, 7) X(h, 8) X(h, 9) X(h, A) \
      X(h, B) X(h, C) X(h, D) X(h, E) X(h, F)
#define MCS51_ALL(X)                                                                        \
  MCS51_ROW(0, X) MCS51_ROW(1, X) MCS51_ROW(2, X) MCS51_ROW(3, X) MCS51_ROW(4, X)         \
  MCS51_ROW(5, X) MCS51_ROW(6, X) MCS51_ROW(7, X) MCS51_ROW(8, X) MCS51_ROW(9, X)         \
  MCS51_ROW(A, X) MCS51_ROW(B, X) MCS51_ROW(C, X) MCS51_ROW(D, X) MCS51_ROW(E, X)         \
  MCS51_ROW(F, X)
#define MCS51_ADDRESS(h, l) &&op_##h##l,
  static const void* const kLabels[256] = {MCS51_ALL(MCS51_ADDRESS)};
  // The override's marks leave its instructions to the run loop: no fetch here compares.
  Cpu c(core, -1);
#define MCS51_NEXT                                                             \
  do {                                                                         \
    if (c.clocks_ >= c.limit_ || (kMarks && (c.Marks() & marks))) goto done; \
    uint8_t op = c.Fetch();                                                    \
    c.clocks_ += c.clockTable_[op];                                            \
    goto* kLabels[op];                                                         \
  } while (0)
  // Counted after the handler, as the run loop counts: a hook sees the same count either way.
#define MCS51_HANDLER(h, l) \
  op_##h##l:                \
  kTable[0x##h##l](c);      \
  ++c.instructions_;        \
  MCS51_NEXT;
  MCS51_NEXT;
  MCS51_ALL(MCS51_HANDLER)
#undef MCS51_HANDLER
#undef MCS51_NEXT
#undef MCS51_ADDRESS
#undef MCS51_ALL
#undef MCS51_ROW
#pragma GCC diagnostic pop
done:
  c.Leave();
}

void RunFastPath(Core& c, uint64_t clockLimit) {
  // Whatever needs the run loop (a stop, an interrupt request, a hold) brings fastLimit_ down
  // to 0, and an event scheduled meanwhile brings it to the event, so the clock is all there
  // is to test.
  c.fastLimit_ = c.attention_ ? 0 : std::min(clockLimit, c.events_.NextClock());
  const uint8_t marks = c.FastMarks();
  if (marks) {
    FastLoop<true>(c, marks);
    return;
  }
  // A timer's tick stops the loop for its event alone: its boundary is taken here and the
  // loop goes on, when the run loop would find nothing else to do there.
  do {
    FastLoop<false>(c, 0);
  } while (c.BoundaryInFastLoop(clockLimit));
}

// Generated at configure time from the cycle table.
#include "mcs51_cycle_table.inc"

}  // namespace mcs51
