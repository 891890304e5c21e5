// Not a test: what a module download costs in wall time for each second of unit time, in fast
// (virtual) time, with the controller skipping its idle loops and without, in the same run.
// The utility's whole "Update Flash" of a 512 KiB module on a virtual unit.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"
#include "platform/testing.h"

namespace {

struct Figures {
  double wallSeconds = 0;
  double unitSeconds = 0;
  double skipped = 0;  // the share of unit time skipped
  // Not noisy, unlike the wall time: what the run cost per byte of the module.
  double eventsPerByte = 0;     // the core's events
  double looksPerByte = 0;      // the core's looks for an idle loop
  double knownSkipsPerByte = 0;  // skips of a known loop, without a look
  double handOversPerByte = 0;  // of the baton between the host's threads
  double kernelWakesPerByte = 0;
  bool ok = false;
};

Figures Download(bool idleSkip, const std::vector<uint8_t>& module) {
  testdrivers::FreshCurrentFolder folder;
  {
    std::ofstream file("vxuuseng.bin", std::ios::binary);
    file.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
  }
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  {
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.idleSkip = idleSkip;
    auto unit = std::make_shared<virtualunit::VirtualUnit>(options);
    virtualunit::AttachVirtualUnit(unit);
    platform::ScriptedFrontEnd user;
    user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
    platform::SetFrontEnd(&user);
    RunUpdateDialog(nullptr);
    platform::SetFrontEnd(nullptr);
    unit->WithChip([&f, &module](ezusb::Chip& chip, eeprom::Eeprom*) {
      f.unitSeconds = static_cast<double>(chip.Now()) / ezusb::kClockHz;
      f.skipped = static_cast<double>(chip.Cpu().SkippedClocks()) / static_cast<double>(chip.Now());
      f.eventsPerByte = static_cast<double>(chip.Cpu().EventsRun()) / static_cast<double>(module.size());
      f.looksPerByte = static_cast<double>(chip.Cpu().IdleLooks()) / static_cast<double>(module.size());
      f.knownSkipsPerByte =
          static_cast<double>(chip.Cpu().KnownLoopSkips()) / static_cast<double>(module.size());
    });
    f.ok = unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { return s.Module(1) == module; });
    virtualunit::DetachVirtualUnit();
  }
  f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const platform::testing::SchedulerCounts counts = platform::testing::VirtualTimeCounts();
  f.handOversPerByte = static_cast<double>(counts.handOvers) / static_cast<double>(module.size());
  f.kernelWakesPerByte = static_cast<double>(counts.kernelWakes) / static_cast<double>(module.size());
  return f;
}

void PrintCounts(const Figures& f) {
  std::printf("    per byte: %.3f events, %.3f looks for idle loops, %.3f skips of a known loop, "
              "%.4f hand-overs of the baton, %.5f of them with a kernel wake\n",
              f.eventsPerByte, f.looksPerByte, f.knownSkipsPerByte, f.handOversPerByte,
              f.kernelWakesPerByte);
}

}  // namespace

// "download-bench on" or "off" runs that one alone (for a profiler) and prints its figures.
int main(int argc, char** argv) {
  std::vector<uint8_t> module(512 * 1024);
  for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<uint8_t>(i * 13 + 5);
  if (argc == 2) {
    const Figures one = Download(std::string(argv[1]) == "on", module);
    std::printf("%s: %.2f s of wall time, %.1f s of unit time, %.3f ms a unit second (%.1f%% skipped)\n",
                argv[1], one.wallSeconds, one.unitSeconds,
                one.wallSeconds * 1000 / one.unitSeconds, one.skipped * 100);
    PrintCounts(one);
    return one.ok ? 0 : 1;
  }
  const Figures on = Download(true, module);
  const Figures off = Download(false, module);
  if (!on.ok || !off.ok) {
    std::fprintf(stderr, "the module did not reach the synthesizer's flash\n");
    return 1;
  }
  const double onMs = on.wallSeconds * 1000 / on.unitSeconds;
  const double offMs = off.wallSeconds * 1000 / off.unitSeconds;
  std::printf("512 KiB module download in fast time, %.1f s of unit time:\n", on.unitSeconds);
  std::printf("  idle skipping on:  %.2f s of wall time, %.3f ms a unit second (%.1f%% skipped)\n",
              on.wallSeconds, onMs, on.skipped * 100);
  PrintCounts(on);
  std::printf("  idle skipping off: %.2f s of wall time, %.3f ms a unit second\n",
              off.wallSeconds, offMs);
  PrintCounts(off);
  std::printf("ratio off/on: %.1f; goal <= 2 ms a unit second with skipping: %s\n", offMs / onMs,
              onMs <= 2.0 ? "met" : "not met");
  return 0;
}
