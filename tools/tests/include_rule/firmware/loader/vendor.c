/* The firmware reads the contract and its own headers only. */
#include "contract/loader_requests.h"
#include "ezusb_regs.h"
#include <platform/winapi.h>
