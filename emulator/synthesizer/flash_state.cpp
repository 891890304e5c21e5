// The synthesizer's lasting state: its flash modules and its jumpers, kept in a folder.
#include <fstream>
#include <iterator>
#include <system_error>

#include "emulator/synthesizer/synthesizer.h"

namespace synthesizer {

namespace {

constexpr const char* kJumpersFile = "jumpers.txt";

// Index 2 gives folder/flash/module-2.bin; loading and saving share this name.
std::filesystem::path ModulePath(const std::filesystem::path& folder, int index) {
  return folder / "flash" / ("module-" + std::to_string(index) + ".bin");
}

// A file that must be regular and hold at most limit bytes; false when it is absent.
bool ReadLimited(const std::filesystem::path& path, uintmax_t limit, std::vector<uint8_t>& bytes,
                 bool& present, std::string& error) {
  std::error_code failure;
  const auto status = std::filesystem::status(path, failure);
  present = false;
  // Tested before failure, since a missing file may set the error code too. Absence counts as
  // success with present false and bytes untouched, so the caller keeps what it had.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  present = true;
  if (failure) {
    error = path.string() + ": " + failure.message();
    return false;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    error = path.string() + " is not a regular file";
    return false;
  }
  // The size is checked before reading, so an oversized file is never loaded; one of exactly limit
  // bytes passes.
  const uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure || size > limit) {
    error = failure ? path.string() + ": " + failure.message()
                    : path.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(limit) + " it can";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    error = "cannot read " + path.string();
    return false;
  }
  return true;
}

}  // namespace

// Writes a neighbouring ".new" file and renames it over the target, so a failed write leaves the
// old contents in place. The temporary is removed on either failure.
bool WriteWhole(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size,
                std::string& error) {
  const std::filesystem::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // An empty vector may give a null data pointer; with size 0 the write is skipped and an empty
    // file results.
    if (out && size > 0)
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closed before the test, so that an error in flushing the last bytes shows up in the stream's
    // state.
    out.close();
    if (!out) {
      error = "cannot write " + temporary.string();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code failure;
  std::filesystem::rename(temporary, path, failure);
  if (failure) {
    error = "cannot save " + path.string() + ": " + failure.message();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

// The reflected CRC-32: starts from all ones, takes the low bit first and inverts the result.
// Empty input gives 0.
uint32_t Checksum(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The layout is an 8-byte header with the length low byte first, the payload, then one byte that
// brings the payload's sum to 0 modulo 256. Payload 01 02 has length bytes 02 00 00 00 and ends in
// FDh.
std::vector<uint8_t> BootFile(BootFileKind kind, const std::vector<uint8_t>& payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> file(8 + payload.size() + 1);
  file[0] = 'V';
  file[1] = 'X';
  file[2] = 'B';
  file[3] = static_cast<uint8_t>(kind);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  uint8_t sum = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    file[8 + i] = payload[i];
    sum = static_cast<uint8_t>(sum + payload[i]);
  }
  file.back() = static_cast<uint8_t>(0x100 - sum);
  return file;
}

bool Synthesizer::LoadState(const std::filesystem::path& folder, std::string& error) {
  // Everything is read into copies and taken over only at the end, so an error in any file leaves
  // the present flash and jumpers as they were. A module without a file keeps its contents.
  auto flash = flash_;
  for (int i = 0; i < kModuleCount; ++i) {
    std::vector<uint8_t> bytes;
    bool present = false;
    if (!ReadLimited(ModulePath(folder, i), kModuleCapacity, bytes, present, error)) return false;
    if (present) flash[i] = std::move(bytes);
  }
  Jumpers jumpers = jumpers_;
  const auto jumpersPath = folder / kJumpersFile;
  std::vector<uint8_t> text;
  bool present = false;
  if (!ReadLimited(jumpersPath, 64, text, present, error)) return false;
  if (present) {
    std::string word(text.begin(), text.end());
    // SaveState ends the word with a newline, which has to go before the comparison. An empty file
    // leaves an empty word and is refused.
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.pop_back();
    if (word == "normal") {
      jumpers = Jumpers::Normal;
    } else if (word == "bootstrap") {
      jumpers = Jumpers::Bootstrap;
    } else {
      error = jumpersPath.string() + " says \"" + word + "\", not \"normal\" or \"bootstrap\"";
      return false;
    }
  }
  flash_ = std::move(flash);
  jumpers_ = jumpers;
  return true;
}

// Creates the flash folder when needed; one that already exists is no error. An index out of range
// throws from at().
bool Synthesizer::SaveModule(const std::filesystem::path& folder, int index,
                             std::string& error) const {
  std::error_code failure;
  std::filesystem::create_directories(folder / "flash", failure);
  if (failure) {
    error = "cannot create " + (folder / "flash").string() + ": " + failure.message();
    return false;
  }
  const std::vector<uint8_t>& module = flash_.at(index);
  return WriteWhole(ModulePath(folder, index), module.data(), module.size(), error);
}

// Stops at the first failure; modules written before it stay saved, and the jumpers file comes
// last.
bool Synthesizer::SaveState(const std::filesystem::path& folder, std::string& error) const {
  for (int i = 0; i < kModuleCount; ++i)
    if (!SaveModule(folder, i, error)) return false;
  const std::string word = jumpers_ == Jumpers::Normal ? "normal\n" : "bootstrap\n";
  return WriteWhole(folder / kJumpersFile, reinterpret_cast<const std::uint8_t*>(word.data()),
                    word.size(), error);
}

}  // namespace synthesizer
