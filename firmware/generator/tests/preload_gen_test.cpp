/*
 * Builds small Intel HEX images as strings, has them read into preload records and compares the
 * outcome with hand-written expectations. Accepted images are reduced to address and byte chunks,
 * and that reduction also checks the record type, length, padding and final end record, so the
 * tests that use it cover the format as well. Rejected images share one parameterised test that
 * compares the complete error message, line number included. The last tests turn from reading to
 * writing: one searches the generated source text, the other walks a generated table that was
 * compiled and linked into this program.
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/generator/preload_gen.h"
#include "tests/support/hex_dump.h"

// Declared outside the unnamed namespace below: inside it the name would have internal linkage and
// would not refer to the generated table.
extern const PreloadTable Fixture_Gapped;  // built from tests/fixture.ihx by the build

namespace {

// One Intel HEX line with its checksum computed.
std::string HexLine(std::uint16_t address, std::uint8_t type, const std::vector<std::uint8_t>& data) {
  // The order of the fields on the line: byte count, address high byte first, record type. The
  // count is one byte, so data must not exceed 255 bytes.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  // The checksum makes all bytes of the line add up to 0 modulo 256. For address 0 and the single
  // byte 1 the sum is 0x02, so the checksum is 0xFE.
  bytes.push_back(static_cast<std::uint8_t>(-sum));
  std::string line = ":";
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line + "\n";
}

std::string Data(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return HexLine(address, 0, data);
}

const std::string kEnd = ":00000001FF\n";

std::vector<std::uint8_t> Counting(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
  return bytes;
}

// The file name given here is the one that the expected error messages start with.
std::vector<PreloadRecord> Read(const std::string& image, std::uint32_t limit = kDefaultLoadLimit) {
  return ReadPreloadImage(image, "fw.ihx", limit);
}

// The data records as (address, bytes), for comparisons that print readably.
struct Chunk {
  std::uint16_t address;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Chunk&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Chunk.
void PrintTo(const Chunk& chunk, std::ostream* out) {
  char text[16];
  std::snprintf(text, sizeof text, "@0x%04X:", chunk.address);
  *out << text;
  if (!chunk.bytes.empty()) *out << ' ' << testsupport::HexDump(chunk.bytes);
}

// Checks the end record and the padding of every record, then returns the data records.
std::vector<Chunk> Chunks(const std::vector<PreloadRecord>& records) {
  std::vector<Chunk> chunks;
  EXPECT_FALSE(records.empty());
  // The expectations here do not stop the test: with no records at all the loop is skipped and an
  // empty list returned, after the failure above has been noted.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PreloadRecord& r = records[i];
    const bool last = i + 1 == records.size();
    EXPECT_EQ(r.type, last ? kPreloadEndRecord : kPreloadDataRecord) << "record " << i;
    EXPECT_EQ(r.pad0, 0);
    EXPECT_EQ(r.pad1, 0);
    // Bytes past the length must be zero; for the end record, whose length is 0, that means the
    // whole data array.
    for (std::size_t k = r.length; k < sizeof r.data; ++k) EXPECT_EQ(r.data[k], 0) << "record " << i;
    if (last) {
      EXPECT_EQ(r.length, 0);
      EXPECT_EQ(r.address, 0);
    } else {
      EXPECT_GE(r.length, 1);
      EXPECT_LE(r.length, 16);
      chunks.push_back({r.address, std::vector<std::uint8_t>(r.data, r.data + r.length)});
    }
  }
  return chunks;
}

TEST(PreloadImage, EndRecordAloneGivesOnlyTheEndRecord) {
  auto records = Read(kEnd);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Chunks(records).empty());
  EXPECT_EQ(CountPreloadBytes(records), 0u);
}

TEST(PreloadImage, SixteenBytesMakeOneRecord) {
  // The start address is not a multiple of 16, yet one record holds all the bytes: runs are cut by
  // counting from their first byte, not at 16-byte address boundaries.
  auto chunks = Chunks(Read(Data(0x0123, Counting(0x10, 16)) + kEnd));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x0123, Counting(0x10, 16)}}));
}

TEST(PreloadImage, OneByteMakesARecordOfOneByte) {
  auto chunks = Chunks(Read(Data(0x0043, {0x02}) + kEnd));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x0043, {0x02}}}));
}

TEST(PreloadImage, ContiguousLinesOfOddSizesArePackedSixteenARecord) {
  // 7 + 5 + 13 + 32 + 3 = 60 contiguous bytes over five lines, one of them a 32-byte line as the
  // linker writes before packihx.
  auto all = Counting(0, 60);
  std::string image = Data(0x0200, {all.begin(), all.begin() + 7}) +
                      Data(0x0207, {all.begin() + 7, all.begin() + 12}) +
                      Data(0x020C, {all.begin() + 12, all.begin() + 25}) +
                      Data(0x0219, {all.begin() + 25, all.begin() + 57}) +
                      Data(0x0239, {all.begin() + 57, all.end()}) + kEnd;
  auto records = Read(image);
  // The line breaks at 0x0207, 0x020C, 0x0219 and 0x0239 leave no trace. Three full records take
  // 48 bytes, and the remaining 12 start at 0x0230.
  EXPECT_EQ(Chunks(records), (std::vector<Chunk>{{0x0200, Counting(0, 16)},
                                                 {0x0210, Counting(16, 16)},
                                                 {0x0220, Counting(32, 16)},
                                                 {0x0230, Counting(48, 12)}}));
  EXPECT_EQ(CountPreloadBytes(records), 60u);
}

TEST(PreloadImage, GapIsKeptAsAGap) {
  // Addresses 0x0004 to 0x000F are in neither line, so they must not appear as filler bytes.
  auto chunks = Chunks(Read(Data(0x0000, {1, 2, 3, 4}) + Data(0x0010, {5, 6}) + kEnd));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x0000, {1, 2, 3, 4}}, {0x0010, {5, 6}}}));
}

TEST(PreloadImage, ImageOrderIsKeptNotSorted) {
  // The second line ends where the first begins: adjacent in memory, but not merged, and the
  // higher address still goes first.
  auto chunks = Chunks(Read(Data(0x0104, {9, 9}) + Data(0x0100, {1, 2, 3, 4}) +
                            Data(0x0010, {7}) + kEnd));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x0104, {9, 9}}, {0x0100, {1, 2, 3, 4}}, {0x0010, {7}}}));
}

TEST(PreloadImage, DataEndingJustBelowTheLimitIsAccepted) {
  // The two bytes occupy 0x0FFE and 0x0FFF; their end, 0x1000, equals the limit, which is the
  // first address not allowed.
  auto chunks = Chunks(Read(Data(0x0FFE, {1, 2}) + kEnd, 0x1000));
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0x0FFE, {1, 2}}}));
}

struct BadImage {
  // Also serves as the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* what;
  std::string image;
  std::uint32_t limit;
  std::string message;
};

void PrintTo(const BadImage& bad, std::ostream* out) { *out << bad.what; }

class PreloadImageRejects : public testing::TestWithParam<BadImage> {};

// An exception of another type is not caught here, and GoogleTest then reports the test as failed.
TEST_P(PreloadImageRejects, NamingFileAndLine) {
  const BadImage& bad = GetParam();
  try {
    Read(bad.image, bad.limit);
    FAIL() << bad.what << " was accepted";
  } catch (const PreloadImageError& error) {
    EXPECT_EQ(std::string(error.what()), bad.message) << bad.what;
  }
}

std::string Corrupt(std::string line) {
  // The last character is the newline, so this alters the final checksum digit. It becomes another
  // valid digit, FC turning into F0 for instance, so that the checksum is what fails and not the
  // digit check.
  line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
  return line;
}

// Several cases pin down details of the messages. A range names its last byte inclusively: two
// bytes at 0xFFFF end at 0x10000 and do not wrap to 0. The overlap is reported on the later line,
// at 0x0013, the last byte of the first block. A missing end record is reported on the last line
// read. The line for CountNotMatching announces three bytes but carries two, and its sum is 0x20
// rather than 0, so the count has to be checked before the checksum.
INSTANTIATE_TEST_SUITE_P(
    BadImages, PreloadImageRejects,
    testing::Values(
        BadImage{"BadChecksum", Data(0, {1}) + Corrupt(Data(1, {2})) + kEnd, 0x1B40,
                 "fw.ihx:2: checksum mismatch"},
        BadImage{"UnknownRecordType", Data(0, {1}) + HexLine(0, 0x04, {0, 0}) + kEnd, 0x1B40,
                 "fw.ihx:2: record type 0x04 is not supported (only 00 data and 01 end)"},
        BadImage{"Overlap", Data(0x10, {1, 2, 3, 4}) + Data(0x20, {5}) + Data(0x13, {6, 7}) + kEnd,
                 0x1B40, "fw.ihx:3: address 0x0013 loaded twice"},
        BadImage{"DataPastTheLimit", Data(0x0FF0, {1}) + Data(0x0FFF, {2, 3}) + kEnd, 0x1000,
                 "fw.ihx:2: data at 0x0FFF to 0x1000 outside the loadable range below 0x1000"},
        BadImage{"DataWrappingPast0xFFFF", Data(0xFFFF, {2, 3}) + kEnd, 0x10000,
                 "fw.ihx:1: data at 0xFFFF to 0x10000 outside the loadable range below 0x10000"},
        BadImage{"NoEndRecord", Data(0, {1}) + Data(1, {2}), 0x1B40, "fw.ihx:2: no end record"},
        BadImage{"RecordAfterTheEnd", Data(0, {1}) + kEnd + Data(1, {2}), 0x1B40,
                 "fw.ihx:3: record after the end record"},
        BadImage{"CountNotMatching", ":0300000001021A\n" + kEnd, 0x1B40,
                 "fw.ihx:1: byte count does not match the record"},
        BadImage{"NotHexadecimal", ":01000000XXFF\n" + kEnd, 0x1B40,
                 "fw.ihx:1: not a hexadecimal digit"},
        BadImage{"LineWithoutColon", Data(0, {1}) + "01000000FF\n" + kEnd, 0x1B40,
                 "fw.ihx:2: a record must start with ':'"}),
    [](const testing::TestParamInfo<BadImage>& p) { return std::string(p.param.what); });

TEST(PreloadSource, NamesTheTableAndHoldsEveryRecord) {
  auto records = Read(Data(0x0040, {0xAB}) + kEnd);
  std::string source = WritePreloadSource(records, "Razar_Ud", "loader.ihx");
  EXPECT_NE(source.find("#include \"firmware/tables.h\""), std::string::npos);
  EXPECT_NE(source.find("const PreloadTable Razar_Ud = {"), std::string::npos);
  // The initialiser follows the record layout: length, padding, address, type, then the data
  // filled up with zeros. The end record below has length 0 and type 1.
  EXPECT_NE(source.find("{1, 0, 0x0040, 0, {0xAB,0x00,"), std::string::npos) << source;
  EXPECT_NE(source.find("{0, 0, 0x0000, 1, {0x00,"), std::string::npos) << source;
}

// The table the build generated from tests/fixture.ihx, byte for byte as the host sends it.
TEST(PreloadSource, GeneratedTableCompiledIntoTheProgramHoldsTheImage) {
  std::vector<PreloadRecord> records;
  // The table carries no count, so the walk relies on its end record. That record is stored before
  // the loop breaks, because Chunks expects to find it last.
  for (const PreloadRecord* r = Fixture_Gapped;; ++r) {
    records.push_back(*r);
    if (r->type != kPreloadDataRecord) break;
  }
  // Twenty bytes from 0x40 to 0x53 and five from 0xA0 to 0xA4 make a run of 25, which is cut into
  // 16 bytes at 0x0010 and 9 at 0x0020.
  std::vector<std::uint8_t> run = Counting(0x40, 20);
  for (std::uint8_t b = 0xA0; b <= 0xA4; ++b) run.push_back(b);
  EXPECT_EQ(Chunks(records),
            (std::vector<Chunk>{{0x0000, {0x02, 0x00, 0x10}},
                                {0x0010, {run.begin(), run.begin() + 16}},
                                {0x0020, {run.begin() + 16, run.end()}},
                                {0x0800, {0x5A}}}));
  // The raw layout: 22 bytes a record, address little-endian at offset 2.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&Fixture_Gapped[3]);
  // Record 3 is the single byte at 0x0800, hence 0x00 before 0x08. The elements not listed are
  // zero, so the comparison covers the data padding and the trailing pad byte too.
  const std::uint8_t expected[22] = {1, 0, 0x00, 0x08, 0, 0x5A};
  EXPECT_EQ(std::memcmp(raw, expected, sizeof expected), 0);
}

}  // namespace
