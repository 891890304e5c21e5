// Writes the unit's own EEPROM boot image: the main controller program, loaded by the
// controller at power-on, presenting the product's identity.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "contract/boot_image.h"
#include "contract/identity.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"

namespace {
constexpr const char* kUsage =
    "Usage: make-boot-image OUTPUT.iic\n"
    "Write the unit's EEPROM boot image to OUTPUT.iic: the main controller program, which the\n"
    "controller loads from its EEPROM at power-on, presenting the product's identity. Then\n"
    "  voxalon-update eprom OUTPUT.iic\n"
    "writes it into a unit's EEPROM.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    written\n"
    "  1    the file could not be written (or the program would not load from it)\n"
    "  2    usage error\n";
// VOXALON_VERSION must be a string literal, since it is joined to its neighbours at compile time.
constexpr const char* kVersion = "make-boot-image " VOXALON_VERSION "\n";
}  // namespace

// Builds the whole image in memory and checks it before the output is opened. Opening with "wb"
// empties an existing file, so this order keeps an earlier image intact when the check fails.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(kVersion, stdout);
    return 0;
  }
  // A leading '-' is taken for an unknown option, so an output file with such a name has to be
  // given as "./-name".
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto image = bootimage::BootImageFrom(Dezur_Or, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID,
                                                VOXALON_BOOT_RELEASE);
  // Read back as the controller will: a program grown past its RAM must not leave here. (The
  // EEPROM's size is the update's to check.)
  const bootimage::ImageCheck check =
      bootimage::CheckBootImage(image.data(), image.size(), image.size());
  // OutsideRam gets its own message, as it means the program has outgrown its space; every other
  // fault shares the general one.
  if (check.fault != bootimage::ImageFault::None) {
    std::fprintf(stderr,
                 "make-boot-image: the controller would not load this image (%zu bytes): %s; "
                 "nothing was written\n",
                 image.size(),
                 check.fault == bootimage::ImageFault::OutsideRam
                     ? "a load record reaches past its program RAM"
                     : "it does not read back as a boot image");
    return 1;
  }
  FILE* file = std::fopen(argv[1], "wb");
  // The order of the tests matters: nothing is written without an open file, and the close counts
  // as part of the write, because buffered bytes may reach the disk only then and a full disk can
  // first show there.
  if (!file || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "make-boot-image: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], image.size());
  return 0;
}
