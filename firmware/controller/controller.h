// What the parts of the controller program share.
#ifndef VOXALON_CONTROLLER_H
#define VOXALON_CONTROLLER_H

#include <stdbool.h>
#include <stdint.h>

// Set by the setup-data interrupt, cleared by the main loop once the request is handled.
extern volatile __bit setupPending;

// Busy-waits count milliseconds (0: no wait); nothing is served meanwhile.
void DelayMs(uint16_t count);

// Copies count bytes (at most 64) of endpoint 2 OUT's buffer into dataCopy. In assembly.
extern __idata uint8_t dataCopy[64];
void CopyDataPacket(uint8_t count);

// Enters from the reset code with internal RAM cleared and the stack set; never returns.
void ControllerMain(void);

#endif
