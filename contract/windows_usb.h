/* How the unit describes itself to Windows, so that Windows' own WinUSB driver binds to it
   with no installation: the string at index 0xEE names the vendor request that carries the
   feature descriptors; that request (wIndex 4) names WinUSB as the compatible driver and
   (wIndex 5) gives the device interface GUID by which the Windows program finds the unit.
   Plain C: the firmware (SDCC) reads it too. */
#ifndef VOXALON_CONTRACT_WINDOWS_USB_H
#define VOXALON_CONTRACT_WINDOWS_USB_H

#define WINDOWS_OS_STRING_INDEX 0xEE
/* Clear of the chip's RAM-load request 0xA0 and of the loader's 0xA2 to 0xA9 (the chip
   maker's range 0xA0 to 0xAF is left alone as a whole). */
#define WINDOWS_VENDOR_CODE 0x57
#define WINDOWS_COMPAT_ID_INDEX 0x0004
#define WINDOWS_PROPERTIES_INDEX 0x0005

/* The device interface every controller program registers, in the registry's spelling... */
#define VOXALON_INTERFACE_GUID_TEXT "{1226DB6F-70BB-499C-83DF-628A09130FEF}"
/* ...as the UTF-16 code units of the descriptor, one per character... */
#define VOXALON_INTERFACE_GUID_UTF16                                                   \
  '{', '1', '2', '2', '6', 'D', 'B', '6', 'F', '-', '7', '0', 'B', 'B', '-', '4', '9', \
      '9', 'C', '-', '8', '3', 'D', 'F', '-', '6', '2', '8', 'A', '0', '9', '1', '3',  \
      '0', 'F', 'E', 'F', '}'
#define VOXALON_INTERFACE_GUID_UNITS 38
/* ...and as the fields of a GUID structure. */
#define VOXALON_INTERFACE_GUID_FIELDS                                      \
  0x1226DB6Fu, 0x70BBu, 0x499Cu, {                                         \
    0x83u, 0xDFu, 0x62u, 0x8Au, 0x09u, 0x13u, 0x0Fu, 0xEFu                 \
  }

#endif
