// The EEPROM boot image as the controller reads it at power-on, for everyone who writes, loads
// or checks one: the format byte (0xB0 identity only, 0xB2 identity then load records), the
// identity (vendor, product, release, each low byte first), then records of a 10-bit length
// (bit 7 of its first byte marks the last record), a 16-bit address and the data. C++: the
// firmware never reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contract/identity.h"
#include "contract/wire.h"

namespace bootimage {

inline constexpr std::uint8_t kIdOnlyFormat = 0xB0;
inline constexpr std::uint8_t kLoadFormat = 0xB2;
inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kRecordHeaderSize = 4;
inline constexpr std::uint8_t kLastRecordBit = 0x80;
inline constexpr std::uint8_t kLengthHighBits = 0x03;
inline constexpr std::size_t kMaxRecordLength = 1023;
// The program RAM a load may fill. On the 8 KiB parts the addresses above it reach the endpoint
// buffers and registers, not program memory.
inline constexpr std::uint16_t kLoadRamEnd = 0x1B3F;
// The record that ends every load: 0 into the CPU control register lets the 8051 run.
inline constexpr std::uint8_t kStartRecord[] = {kLastRecordBit, 0x01, kCpuControlRegister >> 8,
                                                kCpuControlRegister & 0xFF, 0x00};
// What an EEPROM holds where nothing was written.
inline constexpr std::uint8_t kErasedFill = 0xFF;

struct BootHeader {
  std::uint8_t format = 0;
  std::uint16_t vendor = 0, product = 0, release = 0;
};

struct BootRecord {
  std::uint8_t lengthHigh = 0;  // as read: the last-record bit, the length's two high bits
  std::uint16_t length = 0;
  std::uint16_t address = 0;
  bool last = false;
};

enum class BootRead {
  Unrecognised,  // the first byte is no format byte: the chip ignores the rest
  IdOnly,
  Loaded,        // the last record has been read
  Cut,           // the source ended first
  Bounded,       // readBound bytes were read before the last record ended
};

// Reads an image byte by byte in the chip's order. The source gives each byte through
// source.Read(bool lastRead) (lastRead: the chip does not acknowledge it, ending the read),
// -1 when it has no more; source.Header(const BootHeader&) follows the identity,
// source.Record(const BootRecord&) each record's header, source.Byte(address, value) each data
// byte, its address wrapping at 64 KiB as the chip's pointer does. No more than readBound bytes
// are read (a record in progress stops there too). reads: how many were.
template <class Source>
BootRead ReadBootImage(Source& source, std::uint32_t readBound, std::uint32_t& reads) {
  reads = 0;
  auto next = [&](bool lastRead) {
    const int value = source.Read(lastRead);
    if (value >= 0) ++reads;
    return value;
  };
  const int format = next(false);
  if (format < 0) return BootRead::Cut;
  if (format != kIdOnlyFormat && format != kLoadFormat) return BootRead::Unrecognised;
  int id[6];
  for (int i = 0; i < 6; ++i) {
    id[i] = next(format == kIdOnlyFormat && i == 5);
    if (id[i] < 0) return BootRead::Cut;
  }
  BootHeader header;
  header.format = static_cast<std::uint8_t>(format);
  header.vendor = static_cast<std::uint16_t>(id[0] | id[1] << 8);
  header.product = static_cast<std::uint16_t>(id[2] | id[3] << 8);
  header.release = static_cast<std::uint16_t>(id[4] | id[5] << 8);
  source.Header(header);
  if (format == kIdOnlyFormat) return BootRead::IdOnly;
  bool last = false;
  bool whole = false;
  while (!last && reads < readBound) {
    int h[kRecordHeaderSize];
    for (int& byte : h) {
      byte = next(false);
      if (byte < 0) return BootRead::Cut;
    }
    BootRecord record;
    record.lengthHigh = static_cast<std::uint8_t>(h[0]);
    record.last = h[0] & kLastRecordBit;
    record.length = static_cast<std::uint16_t>((h[0] & kLengthHighBits) << 8 | h[1]);
    record.address = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    last = record.last;
    source.Record(record);
    std::uint16_t i = 0;
    for (; i < record.length && reads < readBound; ++i) {
      const int value = next(last && i + 1 == record.length);
      if (value < 0) return BootRead::Cut;
      source.Byte(static_cast<std::uint16_t>(record.address + i), static_cast<std::uint8_t>(value));
    }
    whole = i == record.length;
  }
  return last && whole ? BootRead::Loaded : BootRead::Bounded;
}

// Identities this utility finds a unit by again: the product's (the product driver) and the
// chip maker's that the generic driver serves (the bare chip, the generic loader).
constexpr bool IsKnownIdentity(std::uint16_t vendor, std::uint16_t product) {
  return (vendor == VOXALON_VENDOR_ID && product == VOXALON_PRODUCT_ID) ||
         (vendor == EZUSB_VENDOR_ID &&
          (product == EZUSB_BARE_PRODUCT_ID || product == EZUSB_LOADER_PRODUCT_ID));
}

enum class ImageFault {
  None,
  Empty,
  TooLarge,         // more than the EEPROM holds
  NoFormat,         // first byte neither 0xB0 nor 0xB2
  CutHeader,        // ends inside the identity
  CutRecord,        // ends inside a record, or before the last one
  LengthBits,       // a length byte with bits the chip ignores
  OutsideRam,       // a record that is not the start record reaches past the program RAM
  NoStart,          // the last record is not the start record
  Trailing,         // bytes other than erased fill after the image's end
  UnknownIdentity,  // an identity this utility would not find the unit by
};

struct ImageCheck {
  ImageFault fault = ImageFault::None;
  BootHeader header;
  std::size_t size = 0;         // the image's bytes
  std::size_t end = 0;          // where the chip stops reading
  std::size_t record = 0;       // the record at fault, counting from 1
  BootRecord at;                // its header
  std::uint8_t first = 0;       // the first byte
};

// Checks an image as the chip would read it from an EEPROM of capacity bytes.
inline ImageCheck CheckBootImage(const std::uint8_t* bytes, std::size_t size,
                                 std::size_t capacity) {
  ImageCheck check;
  check.size = size;
  if (size == 0) {
    check.fault = ImageFault::Empty;
    return check;
  }
  check.first = bytes[0];
  if (size > capacity) {
    check.fault = ImageFault::TooLarge;
    return check;
  }
  struct Source {
    const std::uint8_t* bytes;
    std::size_t size, at = 0;
    ImageCheck& check;
    std::size_t records = 0;
    bool faulted = false;
    int Read(bool) { return at < size ? bytes[at++] : -1; }
    void Header(const BootHeader& header) { check.header = header; }
    void Fault(ImageFault fault, const BootRecord& record) {
      if (faulted) return;
      faulted = true;
      check.fault = fault;
      check.record = records;
      check.at = record;
    }
    void Record(const BootRecord& record) {
      ++records;
      if (record.lengthHigh & ~(kLastRecordBit | kLengthHighBits)) {
        Fault(ImageFault::LengthBits, record);
      } else if (record.last) {
        const bool starts = record.length == 1 && record.address == kCpuControlRegister &&
                            at < size && bytes[at] == 0x00;
        if (!starts) Fault(ImageFault::NoStart, record);
      } else if (record.length > 0 &&
                 std::uint32_t{record.address} + record.length - 1 > kLoadRamEnd) {
        Fault(ImageFault::OutsideRam, record);
      }
    }
    void Byte(std::uint16_t, std::uint8_t) {}
  } source{bytes, size, 0, check};
  std::uint32_t reads = 0;
  const BootRead read = ReadBootImage(source, 0x10000, reads);
  check.end = reads;
  if (read == BootRead::Unrecognised) {
    check.fault = ImageFault::NoFormat;
    return check;
  }
  if (read == BootRead::Cut && reads < kHeaderSize) {
    check.fault = ImageFault::CutHeader;
    return check;
  }
  if (read == BootRead::Cut || read == BootRead::Bounded) {
    // A fault seen in a record's header comes first: it says why the rest did not fit.
    if (!source.faulted) {
      check.fault = ImageFault::CutRecord;
      check.record = source.records;
    }
    return check;
  }
  if (source.faulted) return check;
  for (std::size_t i = reads; i < size; ++i) {
    if (bytes[i] != kErasedFill) {
      check.fault = ImageFault::Trailing;
      return check;
    }
  }
  if (!IsKnownIdentity(check.header.vendor, check.header.product))
    check.fault = ImageFault::UnknownIdentity;
  return check;
}

}  // namespace bootimage
