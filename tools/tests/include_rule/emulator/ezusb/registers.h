// The register header is the one part of the firmware the emulator reads; the tables are not.
#include "firmware/ezusb_registers.h"
#include "firmware/tables.h"
