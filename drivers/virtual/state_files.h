// The files of a virtual unit's folder that hold what its models keep in memory: the
// synthesizer's flash modules (flash/module-N.bin) and jumpers (jumpers.txt, "normal" or
// "bootstrap"), and the whole-file write every file of the folder goes through.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/synthesizer/synthesizer.h"

namespace virtualunit {

inline constexpr const char* kJumpersFile = "jumpers.txt";

std::filesystem::path ModulePath(const std::filesystem::path& folder, int index);

// Writes a file of the unit's folder whole and durably: through a temporary file created
// exclusively beside it under a name nobody can guess, flushed, renamed over it, the folder
// flushed; so a crash of the program or of the machine leaves the old file or the new one, and
// a link at the name is replaced, never written through. False with the message in error.
bool WriteWhole(const std::filesystem::path& path, const std::string& bytes, std::string& error);
bool WriteWhole(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                std::string& error);
// The same without waiting for the disk, for a file rewritten at every write cycle: a crash of
// the machine may leave an earlier content until FlushWhole.
bool WriteWholeUnflushed(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error);
bool FlushWhole(const std::filesystem::path& path, std::string& error);

// Reads a file of the folder that must be regular and hold at most limit bytes; present is
// false (and the result true) when it is absent. False with a message naming it in error.
inline constexpr std::uintmax_t kAnySize = ~std::uintmax_t{0};
bool ReadStateFile(const std::filesystem::path& path, std::uintmax_t limit,
                   std::vector<std::uint8_t>& bytes, bool& present, std::string& error);

// What the folder says of the synthesizer.
struct SynthesizerFiles {
  std::array<std::vector<std::uint8_t>, synthesizer::kModuleCount> flash;
  synthesizer::Jumpers jumpers = synthesizer::Jumpers::Normal;
};

// Reads the folder's flash and jumpers over files: what the folder does not hold stays as files
// has it. A file that cannot be read, is not a regular file, holds more than a module or says
// something else of the jumpers gives false, a message naming it in error, and files unchanged.
bool ReadSynthesizerFiles(const std::filesystem::path& folder, SynthesizerFiles& files,
                          std::string& error);

// The same into the model, which keeps what the folder does not hold and changes nothing when
// reading fails.
bool LoadSynthesizerState(const std::filesystem::path& folder, synthesizer::Synthesizer& model,
                          std::string& error);
// Each module's file and the jumpers', or only module index's, or only the jumpers'; false
// with a message in error.
bool SaveSynthesizerState(const std::filesystem::path& folder,
                          const synthesizer::Synthesizer& model, std::string& error);
bool SaveSynthesizerModule(const std::filesystem::path& folder,
                           const synthesizer::Synthesizer& model, int index, std::string& error);
bool SaveSynthesizerJumpers(const std::filesystem::path& folder,
                            const synthesizer::Synthesizer& model, std::string& error);

}  // namespace virtualunit
