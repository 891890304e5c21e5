// The USB identities a unit presents, each with the device path it belongs to. No other
// device is listed, opened or given access by our udev rule, even one with the chip maker's
// vendor id: another product of that vendor would take our loader and our image.
#pragma once

#include <cstdint>

#include "contract/identity.h"

namespace usbdriver {

enum class UnitKind {
  Product,   // the main controller program and Razar_Ud: "\\.\dadar-0"
  Loader,    // Vend_Ep after its reconnect: "\\.\ezusb-0"
  BareChip,  // no boot image of ours, or none at all: "\\.\ezusb-0"
};

struct UnitIdentity {
  std::uint16_t vendor;
  std::uint16_t product;
  UnitKind kind;
};

inline constexpr UnitIdentity kUnitIdentities[] = {
    {VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID, UnitKind::Product},
    {EZUSB_VENDOR_ID, EZUSB_LOADER_PRODUCT_ID, UnitKind::Loader},
    {EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, UnitKind::BareChip},
};

// The identity vendor:product is, or nullptr for any other device.
inline const UnitIdentity* FindUnitIdentity(std::uint16_t vendor, std::uint16_t product) {
  for (const UnitIdentity& identity : kUnitIdentities) {
    if (identity.vendor == vendor && identity.product == product) return &identity;
  }
  return nullptr;
}

}  // namespace usbdriver
