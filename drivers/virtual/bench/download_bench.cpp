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

namespace {

struct Figures {
  double wallSeconds = 0;
  double unitSeconds = 0;
  double skipped = 0;  // the share of unit time skipped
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
    unit->WithChip([&f](ezusb::Chip& chip, eeprom::Eeprom*) {
      f.unitSeconds = static_cast<double>(chip.Now()) / ezusb::kClockHz;
      f.skipped = static_cast<double>(chip.Cpu().SkippedClocks()) / static_cast<double>(chip.Now());
    });
    f.ok = unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { return s.Module(1) == module; });
    virtualunit::DetachVirtualUnit();
  }
  f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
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
  std::printf("  idle skipping off: %.2f s of wall time, %.3f ms a unit second\n",
              off.wallSeconds, offMs);
  std::printf("ratio off/on: %.1f; goal <= 2 ms a unit second with skipping: %s\n", offMs / onMs,
              onMs <= 2.0 ? "met" : "not met");
  return 0;
}
