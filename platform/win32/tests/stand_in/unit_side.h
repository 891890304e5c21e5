// The virtual unit behind the WinUSB stand-in, in real time, as a unit on the bus: the
// stand-in's Windows side sees only this, in plain types.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

struct Attached {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t release = 0;
  std::uint32_t attachment = 0;  // a new number at each enumeration
};

// Powers the unit on at the first call, from the state folder VOXALON_STAND_IN_UNIT names,
// and waits until the host has enumerated it. False while it is not on the bus; error says
// why it never will be (empty otherwise).
bool Present(Attached& attached, std::string& error);
// Whether the attachment is still the unit's current one.
bool Alive(std::uint32_t attachment);

enum class Result { Done, Refused, TimedOut, Gone };
// One transfer under that attachment, carried out by the unit as the host's.
Result Control(std::uint32_t attachment, std::uint8_t requestType, std::uint8_t request,
               std::uint16_t value, std::uint16_t index, std::uint8_t* data, std::uint16_t length,
               std::uint32_t& moved);
Result Interrupt(std::uint32_t attachment, std::uint8_t endpoint, std::uint8_t* data,
                 std::uint32_t length, std::uint32_t& moved);

}  // namespace standin
