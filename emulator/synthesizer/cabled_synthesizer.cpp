/*
 * Connects the synthesizer model to the chip in both directions: serial port 0 carries the bytes,
 * and port C's reset pin drives the model's reset line.
 */
#include "emulator/synthesizer/cabled_synthesizer.h"

namespace synthesizer {

namespace {
constexpr int kResetPin = 4;  // port C
}

CabledSynthesizer::CabledSynthesizer(ezusb::Chip& chip, Options options)
    : chip_(chip),
      clock_(chip),
      model_(clock_, [this](uint8_t byte, uint32_t period) { chip_.SendSerial(0, byte, period); },
             std::move(options)) {
  chip_.SetSerialListener(0, [this](uint8_t byte, uint32_t period, uint64_t start) {
    model_.LineFrame(byte, period, start);
  });
  chip_.AddPinListener([this, alive = alive_](ezusb::Port port, int pin, bool level, uint64_t) {
    // The flag is tested first, so a call after destruction never reaches the model.
    if (*alive && port == ezusb::Port::C && pin == kResetPin) model_.ResetLine(level);
  });
}

CabledSynthesizer::~CabledSynthesizer() {
  *alive_ = false;
  chip_.SetSerialListener(0, nullptr);
}

void CabledSynthesizer::PowerOn() {
  // The model needs the pin's present level, as a low line holds it in reset.
  model_.PowerOn(chip_.GetPorts().Level(ezusb::Port::C, kResetPin));
}

}  // namespace synthesizer
