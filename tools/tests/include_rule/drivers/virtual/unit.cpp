// An upward include: drivers reach the host core only through the platform.
#include "drivers/virtual/unit.h"
#include "device/channel.h"
#include "emulator/ezusb/chip.h"
