// The synthesizer's lasting state: its flash modules and its jumpers, kept in a folder.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "emulator/synthesizer/synthesizer.h"

namespace synthesizer {

namespace {

constexpr const char* kJumpersFile = "jumpers.txt";

std::filesystem::path ModulePath(const std::filesystem::path& folder, int index) {
  return folder / "flash" / ("module-" + std::to_string(index) + ".bin");
}

// Written beside and renamed over, so an interrupted save never leaves half a file behind.
bool WriteWhole(const std::filesystem::path& path, const std::string& bytes) {
  const std::string temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "virtual unit: could not write %s\n", temporary.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::fprintf(stderr, "virtual unit: could not save %s: %s\n", path.string().c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

uint32_t Checksum(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> BootFile(BootFileKind kind, const std::vector<uint8_t>& payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> file = {'V',
                               'X',
                               'B',
                               static_cast<uint8_t>(kind),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24)};
  uint8_t sum = 0;
  for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
  file.insert(file.end(), payload.begin(), payload.end());
  file.push_back(static_cast<uint8_t>(0x100 - sum));
  return file;
}

bool Synthesizer::LoadState(const std::filesystem::path& folder) {
  bool ok = true;
  for (int i = 0; i < kModuleCount; ++i) {
    const auto path = ModulePath(folder, i);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in || bytes.size() > kModuleCapacity) {
      std::fprintf(stderr, "virtual unit: %s is unreadable or larger than a module; flash module %d keeps its content\n",
                   path.string().c_str(), i);
      ok = false;
      continue;
    }
    flash_[i] = std::move(bytes);
  }
  const auto jumpersPath = folder / kJumpersFile;
  std::ifstream in(jumpersPath);
  if (in) {
    std::string word;
    in >> word;
    if (word == "normal") {
      jumpers_ = Jumpers::Normal;
    } else if (word == "bootstrap") {
      jumpers_ = Jumpers::Bootstrap;
    } else {
      std::fprintf(stderr,
                   "virtual unit: %s says \"%s\", not \"normal\" or \"bootstrap\"; the jumpers "
                   "stay %s\n",
                   jumpersPath.string().c_str(), word.c_str(),
                   jumpers_ == Jumpers::Normal ? "normal" : "bootstrap");
      ok = false;
    }
  }
  return ok;
}

bool Synthesizer::SaveState(const std::filesystem::path& folder) const {
  std::error_code error;
  std::filesystem::create_directories(folder / "flash", error);
  if (error) {
    std::fprintf(stderr, "virtual unit: could not create %s: %s\n", (folder / "flash").string().c_str(),
                 error.message().c_str());
    return false;
  }
  bool ok = true;
  for (int i = 0; i < kModuleCount; ++i)
    ok &= WriteWhole(ModulePath(folder, i), std::string(flash_[i].begin(), flash_[i].end()));
  ok &= WriteWhole(folder / kJumpersFile,
                   jumpers_ == Jumpers::Normal ? "normal\n" : "bootstrap\n");
  return ok;
}

}  // namespace synthesizer
