// Writes the unit's own EEPROM boot image: the main controller program, loaded by the
// controller at power-on, presenting the product's identity.
#include <cstdio>

#include "contract/identity.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-boot-image OUTPUT.iic\n");
    return 2;
  }
  const auto image = bootimage::BootImageFrom(Dezur_Or, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID,
                                                VOXALON_BOOT_RELEASE);
  FILE* file = std::fopen(argv[1], "wb");
  if (!file || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "make-boot-image: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], image.size());
  return 0;
}
