// The files of a virtual unit's folder that hold what its models keep in memory: the
// synthesizer's flash modules (flash/module-N.bin) and jumpers (jumpers.txt, "normal" or
// "bootstrap"), the whole-file write and the file changed in place.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/synthesizer/synthesizer.h"
#include "platform/durable_file.h"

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
// A file of the folder that follows bytes a model holds, kept open for the run and changed in
// place where the bytes change: no temporary file and no rename for each change, so a few bytes
// changed cost a few bytes written. Its length is whole from the start: a change that keeps the
// length or adds to the end writes the bytes that changed in one write, a change that keeps a
// first part cuts the file there, and anything else replaces it whole. A kill of the program
// between two changes leaves what the first one left. Nothing waits for the disk until Flush,
// which also finds a file that someone removed or replaced meanwhile and puts it back whole.
class FollowingFile {
 public:
  // Opens the file at path, which must hold bytes: one that is missing, of another length,
  // not a regular file or not the folder's own (a link of any kind) is first replaced whole
  // and durably with bytes, so the open file has its whole length before its first change.
  bool Open(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
            std::string& error);
  bool IsOpen() const { return file_.IsOpen(); }
  // What the file is to hold: the bytes last followed.
  const std::vector<std::uint8_t>& Held() const { return held_; }
  // After a failed rewrite the file is only put back whole at the next flush.
  bool Follow(const std::vector<std::uint8_t>& bytes, std::string& error);
  // Replaces the file whole and durably, and opens what is then at the name.
  bool Rewrite(const std::vector<std::uint8_t>& bytes, std::string& error);
  // What was written since the last flush reaches the disk.
  bool Flush(std::string& error);

 private:
  std::filesystem::path path_;
  FileInPlace file_;
  std::vector<std::uint8_t> held_;
  bool unflushed_ = false;
  bool lost_ = false;  // the file does not hold held_: a rewrite failed
};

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
