// Not a test: what keeping the unit in a folder costs in wall time, in fast (virtual) time: the
// utility's "Update Eprom" of a 16 KiB image and "Update Flash" of a 512 KiB module, each on a
// fresh unit and on a unit kept in a folder, the median of five runs of each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "operations/run_state.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put(const char* name, const Bytes& bytes) {
  std::ofstream file(name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The factory image followed by bytes of its own up to 16 KiB: every byte of the EEPROM
// written, as forced past the image's checks.
Bytes PaddedImage(unsigned seed) {
  Bytes image = virtualunit::UnitOptions::FactoryImage();
  unsigned x = seed;
  while (image.size() < 16 * 1024) {
    x = x * 1103515245u + 12345u;
    image.push_back(static_cast<uint8_t>(x >> 16));
  }
  return image;
}

enum class Job { Eprom, Flash };

// The job on a unit, fresh or kept in the folder "unit"; false when it did not succeed.
bool Run(Job job, bool kept) {
  platform::VirtualTime time;
  virtualunit::UnitOptions options;
  if (kept) options.stateFolder = std::filesystem::path("unit");
  auto unit = std::make_shared<virtualunit::VirtualUnit>(options);
  virtualunit::AttachVirtualUnit(unit);
  platform::ScriptedFrontEnd user;
  if (job == Job::Eprom)
    user.CheckEprom().Type("b.iic").PressDownLoad();
  else
    user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  platform::SetFrontEnd(&user);
  RunUpdateDialog(nullptr);
  platform::SetFrontEnd(nullptr);
  virtualunit::DetachVirtualUnit();
  return pressOutcome == PressOutcome::Succeeded;
}

// Wall seconds of one run. The kept unit's folder is made first, as an earlier run left it;
// before an EEPROM update it holds another image, so that the run changes as many bytes as on
// a fresh unit.
double Time(Job job, bool kept, bool& ok) {
  std::filesystem::remove_all("unit");
  std::filesystem::remove_all("state");
  if (kept && job == Job::Flash) {
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.stateFolder = std::filesystem::path("unit");
    virtualunit::VirtualUnit made(options);
  }
  if (kept && job == Job::Eprom) {
    std::filesystem::copy_file("a.iic", "b.iic", std::filesystem::copy_options::overwrite_existing);
    ok = Run(job, true) && ok;
    std::filesystem::remove_all("state");
    Put("b.iic", PaddedImage(2));
  }
  const auto start = std::chrono::steady_clock::now();
  ok = Run(job, kept) && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(Job job, bool kept, bool& ok) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(Time(job, kept, ok));
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main() {
  testdrivers::FreshCurrentFolder folder;
  setenv("XDG_STATE_HOME", (folder.Path() / "state").c_str(), 1);
  Put("a.iic", PaddedImage(1));
  Put("b.iic", PaddedImage(2));
  Bytes module(512 * 1024);
  for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<uint8_t>(i * 13 + 5);
  Put("vxuuseng.bin", module);
  imageForced = true;
  forceRequested = true;
  bool ok = true;
  bool met = true;
  const struct {
    Job job;
    const char* what;
  } jobs[] = {{Job::Eprom, "\"Update Eprom\", 16 KiB image"},
              {Job::Flash, "\"Update Flash\", 512 KiB module"}};
  std::printf("wall time in fast time, median of 5 runs:\n");
  for (const auto& j : jobs) {
    const double fresh = Median(j.job, false, ok);
    const double kept = Median(j.job, true, ok);
    met = met && kept <= 1.2 * fresh;
    std::printf("  %s: fresh unit %.3f s, kept unit %.3f s, %.2fx\n", j.what, fresh, kept,
                kept / fresh);
  }
  if (!ok) {
    std::fprintf(stderr, "a job did not succeed\n");
    return 1;
  }
  std::printf("goal: a kept unit within 1.2x of a fresh one: %s\n", met ? "met" : "not met");
  return 0;
}
