// What Windows asks of a device before it picks a driver: the string at index 0xEE, then the
// feature descriptors through the vendor request it names. With them WinUSB binds to the
// running program by itself and registers the unit's device interface.
#include "usb.h"

#include "contract/windows_usb.h"

// Among the code, as the programs' own descriptors: one unbroken run of records.
#pragma constseg CSEG

struct WindowsOsString {
  uint8_t bLength, bDescriptorType;
  uint16_t signature[7];  // "MSFT100"
  uint8_t bMS_VendorCode, bPad;
};

struct WindowsCompatId {
  uint32_t dwLength;
  uint16_t bcdVersion, wIndex;
  uint8_t bCount;
  uint8_t reserved[7];
  // The one function: interface 0.
  uint8_t bFirstInterfaceNumber, reserved1;
  char compatibleId[8], subCompatibleId[8];
  uint8_t reserved2[6];
};

#define PROPERTY_NAME_UNITS 20  // "DeviceInterfaceGUID" and its terminator
#define PROPERTY_DATA_UNITS (VOXALON_INTERFACE_GUID_UNITS + 1)
#define REG_SZ_TYPE 1

struct WindowsProperties {
  uint32_t dwLength;
  uint16_t bcdVersion, wIndex, wCount;
  // The one custom property section.
  uint32_t dwSize, dwPropertyDataType;
  uint16_t wPropertyNameLength;
  uint16_t bPropertyName[PROPERTY_NAME_UNITS];
  uint32_t dwPropertyDataLength;
  uint16_t bPropertyData[PROPERTY_DATA_UNITS];
};

__code const struct WindowsOsString windowsOsString = {
  .bLength = sizeof(struct WindowsOsString),
  .bDescriptorType = USB_DESCRIPTOR_STRING,
  .signature = {'M', 'S', 'F', 'T', '1', '0', '0'},
  .bMS_VendorCode = WINDOWS_VENDOR_CODE,
  .bPad = 0,
};

static __code const struct WindowsCompatId compatId = {
  .dwLength = sizeof(struct WindowsCompatId),
  .bcdVersion = 0x0100,
  .wIndex = WINDOWS_COMPAT_ID_INDEX,
  .bCount = 1,
  .bFirstInterfaceNumber = 0,
  .reserved1 = 0x01,
  .compatibleId = {'W', 'I', 'N', 'U', 'S', 'B', 0, 0},
};

static __code const struct WindowsProperties properties = {
  .dwLength = sizeof(struct WindowsProperties),
  .bcdVersion = 0x0100,
  .wIndex = WINDOWS_PROPERTIES_INDEX,
  .wCount = 1,
  .dwSize = sizeof(struct WindowsProperties) - 10,
  .dwPropertyDataType = REG_SZ_TYPE,
  .wPropertyNameLength = sizeof(uint16_t) * PROPERTY_NAME_UNITS,
  .bPropertyName = {'D', 'e', 'v', 'i', 'c', 'e', 'I', 'n', 't', 'e',
                    'r', 'f', 'a', 'c', 'e', 'G', 'U', 'I', 'D', 0},
  .dwPropertyDataLength = sizeof(uint16_t) * PROPERTY_DATA_UNITS,
  .bPropertyData = {VOXALON_INTERFACE_GUID_UTF16, 0},
};

_Static_assert(sizeof(struct WindowsOsString) == 18, "the OS string is 18 bytes");
_Static_assert(sizeof(struct WindowsCompatId) == 40, "one function section: 40 bytes");
_Static_assert(sizeof(struct WindowsProperties) == 142, "one GUID property: 142 bytes");

// Both feature descriptors are longer than a packet may be (the properties' 142 bytes), so
// they go in packets of 64, cut to the host's length.
static enum RequestOutcome SendBlock(__code const uint8_t* block, uint16_t length) {
  uint16_t wanted = SETUP_LENGTH_LOW | (uint16_t)SETUP_LENGTH_HIGH << 8;
  bool shorter = length < wanted;
  uint8_t n = 0;
  if (!shorter) length = wanted;
  while (length > 0) {
    uint8_t i;
    n = length < 64 ? (uint8_t)length : 64;
    for (i = 0; i < n; ++i) IN0BUF[i] = block[i];
    IN0BC = n;
    if (!WaitEndpoint0(EP0CS_IN0BSY)) return HostGone();
    block += n;
    length -= n;
  }
  // A last full packet would leave the host waiting for more.
  if (n == 64 && shorter) {
    IN0BC = 0;
    if (!WaitEndpoint0(EP0CS_IN0BSY)) return HostGone();
  }
  return RequestDone;
}

enum RequestOutcome HandleWindowsRequest(void) {
  // Windows asks for the compatible ID of the device and for the properties of interface 0;
  // the index names which.
  if (SETUP_INDEX_HIGH == 0 && SETUP_INDEX_LOW == WINDOWS_COMPAT_ID_INDEX)
    return SendBlock((__code const uint8_t*)&compatId, sizeof compatId);
  if (SETUP_INDEX_HIGH == 0 && SETUP_INDEX_LOW == WINDOWS_PROPERTIES_INDEX)
    return SendBlock((__code const uint8_t*)&properties, sizeof properties);
  return RequestStall;
}
