// Makes the two boot files "{bootstrap}" sends, from the synthesizer's program images.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/boot_image/boot_file.h"

namespace {

constexpr const char* kUsage =
    "Usage: make-boot-files INIT-PROGRAM MONITOR-PROGRAM [FOLDER]\n"
    "Frame the synthesizer's two program images (raw bytes, at most 65536 each) as the boot\n"
    "files its bootstrap loader takes, and write them as FOLDER/bootinit.b and\n"
    "FOLDER/bootmon.b (FOLDER: the current one). Then, in that folder,\n"
    "  voxalon-update flash {bootstrap}\n"
    "sends them (the board's jumpers set for the bootstrap loader).\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    written\n"
    "  1    a file could not be read or written\n"
    "  2    usage error\n";
constexpr const char* kVersion = "make-boot-files " VOXALON_VERSION "\n";

// Appends to bytes, so the caller passes an empty vector; the size test below counts whatever is
// in it. Each failure is reported here, and the caller only has to set the exit status.
bool ReadProgram(const char* name, std::vector<std::uint8_t>& bytes) {
  FILE* in = std::fopen(name, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "make-boot-files: cannot open %s: %s\n", name, std::strerror(errno));
    return false;
  }
  std::uint8_t buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + count);
    // One byte past the limit is enough to refuse the file, so a huge one is not read to its end.
    // A file of 65536 bytes fills sixteen buffers and passes; with 65537 the seventeenth read
    // brings one byte more and the loop stops.
    if (bytes.size() > bootimage::kBootFileCapacity) break;
  }
  // A count of 0 from fread means either the end or an error. The stream has to be asked before it
  // is closed.
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "make-boot-files: cannot read %s\n", name);
    return false;
  }
  if (bytes.empty() || bytes.size() > bootimage::kBootFileCapacity) {
    std::fprintf(stderr, "make-boot-files: %s %s; the loader takes 1 to %zu bytes\n", name,
                 bytes.empty() ? "is empty" : "is too large", bootimage::kBootFileCapacity);
    return false;
  }
  return true;
}

// Replaces an existing file of that name. Success is reported only after the close, which may be
// what flushes the last bytes.
bool WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  FILE* out = std::fopen(name.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "make-boot-files: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("%s: %zu bytes\n", name.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(kVersion, stdout);
    return 0;
  }
  // The folder is not tested for a leading '-', only the two program names are.
  if (argc < 3 || argc > 4 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::uint8_t> init, monitor;
  // Both programs are read and checked before anything is written, so a bad monitor image does not
  // leave a new init file behind.
  if (!ReadProgram(argv[1], init) || !ReadProgram(argv[2], monitor)) return 1;
  // "out" gives "out/bootinit.b". The folder must already exist, since fopen creates none.
  const std::string folder = argc == 4 ? std::string(argv[3]) + "/" : "";
  if (!WriteFile(folder + "bootinit.b", bootimage::BootFileFrom(bootimage::kInitFile, init)) ||
      !WriteFile(folder + "bootmon.b", bootimage::BootFileFrom(bootimage::kMonitorFile, monitor))) {
    return 1;
  }
  return 0;
}
