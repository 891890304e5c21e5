// Ports A, B and C: each pin is a plain output (OE set), an input, or given to its alternate
// function (CFG set). Other models watch the pins and drive the inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace ezusb {

class RegisterPage;

enum class Port { A = 0, B = 1, C = 2 };

class Ports {
 public:
  using Listener = std::function<void(Port port, int pin, bool level)>;

  void Reset();
  // PORTxCFG, OUTx, PINSx and OEx on the chip's register page.
  void AddRegisters(RegisterPage& page);

  uint8_t ReadConfig(Port p) const { return cfg_[Index(p)]; }
  uint8_t ReadOutput(Port p) const { return out_[Index(p)]; }
  uint8_t ReadOutputEnable(Port p) const { return oe_[Index(p)]; }
  void WriteConfig(Port p, uint8_t v) { Update(p, cfg_, v); }
  void WriteOutput(Port p, uint8_t v) { Update(p, out_, v); }
  void WriteOutputEnable(Port p, uint8_t v) { Update(p, oe_, v); }

  // The levels on the pins, as the pins registers read them.
  uint8_t Pins(Port p) const;
  bool Level(Port p, int pin) const { return (Pins(p) >> pin) & 1; }
  bool AlternateFunction(Port p, int pin) const { return (cfg_[Index(p)] >> pin) & 1; }

  // An outside driver on a pin. It sets the level wherever the chip does not drive the pin.
  void Drive(Port p, int pin, bool level);
  void Release(Port p, int pin);

  // Called for every change of a pin's level, whatever caused it.
  void AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }

 private:
  static int Index(Port p) { return static_cast<int>(p); }
  static Port PortAt(uint16_t address, uint16_t first) {
    return static_cast<Port>(address - first);
  }
  static Ports& Of(void* owner) { return *static_cast<Ports*>(owner); }
  static const Ports& Of(const void* owner) { return *static_cast<const Ports*>(owner); }
  void Update(Port p, std::array<uint8_t, 3>& reg, uint8_t v);
  void Notify(Port p, uint8_t before);

  std::array<uint8_t, 3> cfg_{}, out_{}, oe_{};
  std::array<uint8_t, 3> driven_{}, drivenLevel_{};
  std::vector<Listener> listeners_;
};

}  // namespace ezusb
