// The descriptor block. The two builds differ only in LOADER_VENDOR_ID and LOADER_PRODUCT_ID.
#include "descriptors.h"

#if !defined(LOADER_VENDOR_ID) || !defined(LOADER_PRODUCT_ID)
#error "LOADER_VENDOR_ID and LOADER_PRODUCT_ID name the USB identity of this build"
#endif

// Kept in code memory and laid out as it goes over the bus; the 16-bit fields are little-endian
// both in USB and in SDCC's 8051 code. The lengths come from sizeof, so they follow the
// structures, but the string lengths follow the letter counts declared in descriptors.h: a changed
// text needs its count changed there. wTotalLength spans the configuration, the interface and both
// endpoints, 9 + 9 + 2 * 7 = 32 bytes. bNumEndpoints must agree with the endpoint array, and
// iManufacturer and iProduct are the indexes of string1 and string2.
__code const struct DescriptorBlock usbDescriptors = {
    .device =
        {
            .bLength = sizeof(struct UsbDeviceDescriptor),
            .bDescriptorType = USB_DESCRIPTOR_DEVICE,
            .bcdUSB = 0x0100,
            .bDeviceClass = 0,
            .bDeviceSubClass = 0,
            .bDeviceProtocol = 0,
            .bMaxPacketSize0 = 64,
            .idVendor = LOADER_VENDOR_ID,
            .idProduct = LOADER_PRODUCT_ID,
            .bcdDevice = 0x0001,
            .iManufacturer = 1,
            .iProduct = 2,
            .iSerialNumber = 0,
            .bNumConfigurations = 1,
        },
    .configurationSet =
        {
            .configuration =
                {
                    .bLength = sizeof(struct UsbConfigurationDescriptor),
                    .bDescriptorType = USB_DESCRIPTOR_CONFIGURATION,
                    .wTotalLength = sizeof(struct ConfigurationSet),
                    .bNumInterfaces = 1,
                    .bConfigurationValue = 1,
                    .iConfiguration = 0,
                    .bmAttributes = 0xA0,  // bus-powered, remote wake-up
                    .bMaxPower = 0,
                },
            .interface0 =
                {
                    .bLength = sizeof(struct UsbInterfaceDescriptor),
                    .bDescriptorType = USB_DESCRIPTOR_INTERFACE,
                    .bInterfaceNumber = 0,
                    .bAlternateSetting = 0,
                    .bNumEndpoints = 2,
                    .bInterfaceClass = 0xFF,
                    .bInterfaceSubClass = 0,
                    .bInterfaceProtocol = 0,
                    .iInterface = 0,
                },
            // Declared only: the loader neither arms nor serves them.
            .endpoints =
                {
                    {sizeof(struct UsbEndpointDescriptor), USB_DESCRIPTOR_ENDPOINT, 0x82, 2, 64, 0},
                    {sizeof(struct UsbEndpointDescriptor), USB_DESCRIPTOR_ENDPOINT, 0x02, 2, 64, 0},
                },
        },
    // UTF-16LE, one unit per letter; the sizes make bLength 26 and 28.
    .string0 = {sizeof(usbDescriptors.string0), USB_DESCRIPTOR_STRING, {0x0409}},
    .string1 = {sizeof(usbDescriptors.string1), USB_DESCRIPTOR_STRING, {'A', 'n', 'c', 'h', 'o', 'r', ' ', 'C', 'h', 'i', 'p', 's'}},
    .string2 = {sizeof(usbDescriptors.string2), USB_DESCRIPTOR_STRING, {'E', 'Z', '-', 'U', 'S', 'B', ' ', 'D', 'e', 'v', 'i', 'c', 'e'}},
    .endMarker = {0, 0},
};

// The sum is 18 for the device, 32 for the configuration set, 4 + 26 + 28 for the strings and 2
// for the end marker. Padding between members, or a string of another length, stops the build
// here; after an intended change the number has to be adjusted.
_Static_assert(sizeof(struct DescriptorBlock) == 110, "the descriptor block is 110 bytes");
