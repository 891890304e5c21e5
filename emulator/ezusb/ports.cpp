#include "emulator/ezusb/ports.h"

#include "emulator/ezusb/register_page.h"
#include "emulator/ezusb/registers.h"

namespace ezusb {

namespace {
// Alternate functions that drive their pin; they idle high (timer outputs, the serial
// transmitters TxD0 on PC1 and TxD1 on PB3, the memory strobes). The others are inputs.
constexpr std::array<uint8_t, 3> kAlternateOutputs = {0xFF, 0x88, 0xC2};
}  // namespace

// Each kind of register is three in a row, ports A to C: the address gives the port.
static_assert(reg::PORTCCFG == reg::PORTACFG + 2 && reg::OUTC == reg::OUTA + 2 &&
              reg::PINSC == reg::PINSA + 2 && reg::OEC == reg::OEA + 2);

void Ports::AddRegisters(RegisterPage& page) {
  using P = void*;
  using C = const void*;
  using A = uint16_t;
  for (int i = 0; i < 3; ++i) {
    // The latches, enables and configurations keep what they hold: writing it again is idle.
    page.Add(
        static_cast<A>(reg::PORTACFG + i), this,
        [](P p, A a) { return Of(p).cfg_[a - reg::PORTACFG]; },
        [](P p, A a, uint8_t v) { Of(p).Update(PortAt(a, reg::PORTACFG), Of(p).cfg_, v); },
        [](C p, A a, uint8_t v) { return Of(p).cfg_[a - reg::PORTACFG] == v; });
    page.Add(
        static_cast<A>(reg::OUTA + i), this, [](P p, A a) { return Of(p).out_[a - reg::OUTA]; },
        [](P p, A a, uint8_t v) { Of(p).Update(PortAt(a, reg::OUTA), Of(p).out_, v); },
        [](C p, A a, uint8_t v) { return Of(p).out_[a - reg::OUTA] == v; });
    page.Add(
        static_cast<A>(reg::OEA + i), this, [](P p, A a) { return Of(p).oe_[a - reg::OEA]; },
        [](P p, A a, uint8_t v) { Of(p).Update(PortAt(a, reg::OEA), Of(p).oe_, v); },
        [](C p, A a, uint8_t v) { return Of(p).oe_[a - reg::OEA] == v; });
    // The pins read the levels; writing them does nothing.
    page.Add(
        static_cast<A>(reg::PINSA + i), this,
        [](P p, A a) { return Of(p).Pins(PortAt(a, reg::PINSA)); }, [](P, A, uint8_t) {});
  }
}

void Ports::Reset() {
  std::array<uint8_t, 3> before{Pins(Port::A), Pins(Port::B), Pins(Port::C)};
  cfg_.fill(0);
  out_.fill(0);
  oe_.fill(0);
  for (int i = 0; i < 3; ++i) Notify(static_cast<Port>(i), before[i]);
}

uint8_t Ports::Pins(Port p) const {
  int i = Index(p);
  // An undriven input floats high here, as with the board's pull-ups.
  uint8_t outside = static_cast<uint8_t>((drivenLevel_[i] & driven_[i]) | ~driven_[i]);
  uint8_t altOut = cfg_[i] & kAlternateOutputs[i];
  uint8_t plainOut = static_cast<uint8_t>(oe_[i] & ~cfg_[i]);
  uint8_t chipDriven = altOut | plainOut;
  uint8_t chipLevel = static_cast<uint8_t>(altOut | (plainOut & out_[i]));
  return static_cast<uint8_t>((chipLevel & chipDriven) | (outside & ~chipDriven));
}

void Ports::Update(Port p, std::array<uint8_t, 3>& reg, uint8_t v) {
  uint8_t before = Pins(p);
  reg[Index(p)] = v;
  Notify(p, before);
}

void Ports::Drive(Port p, int pin, bool level) {
  uint8_t before = Pins(p);
  uint8_t bit = static_cast<uint8_t>(1u << pin);
  driven_[Index(p)] |= bit;
  if (level)
    drivenLevel_[Index(p)] |= bit;
  else
    drivenLevel_[Index(p)] &= static_cast<uint8_t>(~bit);
  Notify(p, before);
}

void Ports::Release(Port p, int pin) {
  uint8_t before = Pins(p);
  driven_[Index(p)] &= static_cast<uint8_t>(~(1u << pin));
  Notify(p, before);
}

void Ports::Notify(Port p, uint8_t before) {
  uint8_t after = Pins(p);
  uint8_t changed = before ^ after;
  for (int pin = 0; pin < 8 && changed; ++pin)
    if ((changed >> pin) & 1)
      for (auto& l : listeners_) l(p, pin, (after >> pin) & 1);
}

}  // namespace ezusb
