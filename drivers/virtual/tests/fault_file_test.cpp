// The fault file of a virtual unit's folder, line by line into the plan.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "drivers/virtual/fault_file.h"
#include "emulator/synthesizer/synthesizer.h"

namespace {

using virtualunit::FaultLine;

// Feeds fault text to the parser from memory, under the name faults.txt, which the parser puts at
// the front of its error messages. Good text goes on through PlanOf, which turns the parsed lines
// into a plan whose fields the first test compares one by one. Bad text goes to Parse alone, and
// the test looks for the expected words in the error it leaves.
bool Parse(const std::string& text, std::vector<FaultLine>& lines, std::string& error) {
  std::istringstream in(text);
  return virtualunit::ParseFaultLines(in, "faults.txt", lines, error);
}

// A refused text is recorded as a failure together with the parser's error, and the function still
// returns a plan. ASSERT_TRUE cannot stand here, as it returns without a value.
virtualunit::FaultPlan PlanOf(const std::string& text) {
  std::vector<FaultLine> lines;
  std::string error;
  EXPECT_TRUE(Parse(text, lines, error)) << error;
  return virtualunit::PlanFrom(lines);
}

TEST(FaultFileTest, EachLineReachesThePlan) {
  const auto plan = PlanOf(
      "# a comment\n"
      "seed 42\n"
      "lose-to-synthesizer rate 0.25   # trailing comment\n"
      "corrupt-from-synthesizer every 7\n"
      "usb-unplug at-request 3 code 0xA9 after-bytes 100 replug-after-ms 250\n"
      "endpoint-stall endpoint out2\n"
      "endpoint-nak endpoint in6\n"
      "controller-hang at-ms 900\n"
      "slow-synthesizer-start ms 3000\n"
      "\n"
      "i2c-bus-stuck\n");
  EXPECT_EQ(plan.seed, 42u);
  // One seed line sets two seeds: the plan's own and the one handed to the synthesizer.
  EXPECT_EQ(plan.synthesizer.seed, 42u);
  EXPECT_DOUBLE_EQ(plan.synthesizer.received.dropRate, 0.25);
  EXPECT_EQ(plan.synthesizer.sent.corruptEvery, 7u);
  // ASSERT, not EXPECT: the lines below dereference the unplug, and further down index the
  // endpoints.
  ASSERT_TRUE(plan.unplug);
  EXPECT_EQ(plan.unplug->atRequest, 3u);
  EXPECT_EQ(plan.unplug->code, 0xA9);
  EXPECT_EQ(plan.unplug->afterBytes, 100u);
  EXPECT_EQ(plan.unplug->replugAfterMs, 250u);
  ASSERT_EQ(plan.endpoints.size(), 2u);
  EXPECT_TRUE(plan.endpoints[0].stall);
  EXPECT_EQ(plan.endpoints[0].endpoint, 2);
  EXPECT_FALSE(plan.endpoints[0].in);
  EXPECT_FALSE(plan.endpoints[1].stall);
  EXPECT_TRUE(plan.endpoints[1].in);
  EXPECT_EQ(plan.hangAtMs, 900u);
  // The file gives milliseconds, the plan holds synthesizer clocks.
  EXPECT_EQ(plan.synthesizer.slowStartClocks, 3000 * synthesizer::kClocksPerMs);
  EXPECT_TRUE(plan.i2cBusStuck);
}

TEST(FaultFileTest, ALineThatDoesNotParseIsNamedWithItsLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"synthesizer-silent\nunplug at-ms 3\n", "faults.txt:2: unknown fault \"unplug\""},
      {"lose-to-synthesizer\n", "faults.txt:1: lose-to-synthesizer takes one of every or rate"},
      {"lose-to-synthesizer every 3 rate 0.1\n", "takes one of every or rate"},
      {"lose-to-synthesizer rate 1.5\n", "rate takes a number from 0 to 1, not \"1.5\""},
      {"serial-cable-loose at-byte 0\n", "at-byte takes a whole number from 1, not \"0\""},
      {"usb-unplug at-ms 5 at-request 2\n", "usb-unplug takes one of at-ms or at-request"},
      {"usb-unplug at-ms 5 after-bytes 9\n", "after-bytes and code only with at-request"},
      {"usb-unplug at-request 1 code 0x1FF\n", "code takes a request code"},
      {"endpoint-nak endpoint in9\n", "endpoint takes control, in1 to in7 or out1 to out7"},
      {"controller-hang at-ms\n", "faults.txt:1: controller-hang: \"at-ms\" has no value"},
      {"flash-never-finishes now 1\n", "flash-never-finishes takes no \"now\""},
      {"seed x\n", "seed takes one whole number"},
      {"slow-synthesizer-start ms 5 ms 6\n", "\"ms\" given twice"},
  };
  for (const Case& c : cases) {
    std::vector<FaultLine> lines;
    std::string error;
    EXPECT_FALSE(Parse(c.text, lines, error)) << c.text;
    // A search, not a comparison: most cases give only the part of the message that matters to
    // them.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
}

}  // namespace
