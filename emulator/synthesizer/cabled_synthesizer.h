// The synthesizer cabled to the EZ-USB chip as on the unit's board: the chip's serial port 0
// (TxD0 on port C pin 1 into the synthesizer, RxD0 on port C pin 0 out of it) and the reset
// line on port C pin 4. The model runs on the chip's clock, through the core's events.
#pragma once

#include <memory>

#include "emulator/ezusb/chip.h"
#include "emulator/synthesizer/synthesizer.h"

namespace synthesizer {

class CabledSynthesizer {
 public:
  // Takes the chip's serial listener of port 0 and adds a pin listener. Destroy it before the
  // chip, and do not power the chip on again afterwards without PowerOn here.
  CabledSynthesizer(ezusb::Chip& chip, Options options = {});
  CabledSynthesizer(const CabledSynthesizer&) = delete;
  CabledSynthesizer& operator=(const CabledSynthesizer&) = delete;
  ~CabledSynthesizer();

  // After the chip's power-on, which restarts its clock: the synthesizer is powered with it.
  void PowerOn();

  Synthesizer& Model() { return model_; }
  const Synthesizer& Model() const { return model_; }

 private:
  class ChipClock : public ezusb::Scheduler {
   public:
    explicit ChipClock(ezusb::Chip& chip) : chip_(chip) {}
    uint64_t Now() const override { return chip_.Now(); }
    EventId ScheduleAt(uint64_t clock, mcs51::EventCallback&& callback) override {
      return chip_.Cpu().ScheduleAt(clock, std::move(callback));
    }
    void Cancel(EventId id) override { chip_.Cpu().Cancel(id); }

   private:
    ezusb::Chip& chip_;
  };

  ezusb::Chip& chip_;
  ChipClock clock_;
  Synthesizer model_;
  // The chip keeps its pin listeners for good; they go quiet once this is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace synthesizer
