// Puts a program of ours into the controller: the hold/run switch and the table download.
#pragma once

#include "contract/wire.h"
#include "platform/winapi.h"

// Holds the 8051 in reset (1) or lets it run from address 0 (0), through the chip's own
// RAM-load request on its CPU control register. Yields the request's success flag.
BOOL SetControllerHold(HANDLE handle, int hold);

// Sends the table's data records in table order, one RamDownload each, up to the first record
// that is not a data record (never sent). 0 when sent whole (or no data record), 1 when a
// request failed; no later record is sent then.
int DownloadPreloadTable(HANDLE handle, const PreloadRecord* table);
