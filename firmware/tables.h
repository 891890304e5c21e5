// The controller programs the utility carries, generated at build time from the firmware.
#pragma once

#include "contract/wire.h"

extern const PreloadTable Vend_Ep;   // EEPROM loader for the generic driver's identity
extern const PreloadTable Razar_Ud;  // EEPROM loader for the product's identity
extern const PreloadTable Dezur_Or;  // main controller program of a flash connection
