// The fault file of a virtual unit's folder, line by line into the plan.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "drivers/virtual/fault_file.h"
#include "emulator/synthesizer/synthesizer.h"

namespace {

using virtualunit::FaultLine;

// Feeds fault text through the parser and checks either the resulting plan or the refusal. Parse
// wraps a string as a stream under the fixed name faults.txt, which is why expected messages begin
// with that name and a line number. PlanOf adds the second stage, turning parsed lines into a
// plan, and is used for text that must be accepted. The refusal tests call Parse directly and look
// for a part of the message, so wording outside that part may change without failing them.
bool Parse(const std::string& text, std::vector<FaultLine>& lines, std::string& error) {
  std::istringstream in(text);
  return virtualunit::ParseFaultLines(in, "faults.txt", lines, error);
}

virtualunit::FaultPlan PlanOf(const std::string& text) {
  std::vector<FaultLine> lines;
  std::string error;
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. After a
  // parse failure the test is marked failed, but a plan is still built from whatever lines holds.
  EXPECT_TRUE(Parse(text, lines, error)) << error;
  return virtualunit::PlanFrom(lines);
}

TEST(FaultFileTest, EachLineReachesThePlan) {
  // Besides the faults, the text mixes in a full comment line, a trailing comment, an empty line
  // and a hexadecimal code, all of which must parse.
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
  // The one seed line must reach both the plan and its synthesizer part.
  EXPECT_EQ(plan.synthesizer.seed, 42u);
  EXPECT_DOUBLE_EQ(plan.synthesizer.received.dropRate, 0.25);
  EXPECT_EQ(plan.synthesizer.sent.corruptEvery, 7u);
  // Fatal, because the following lines dereference unplug. The same goes for the count of
  // endpoints before they are indexed.
  ASSERT_TRUE(plan.unplug);
  EXPECT_EQ(plan.unplug->atRequest, 3u);
  EXPECT_EQ(plan.unplug->code, 0xA9);
  EXPECT_EQ(plan.unplug->afterBytes, 100u);
  EXPECT_EQ(plan.unplug->replugAfterMs, 250u);
  ASSERT_EQ(plan.endpoints.size(), 2u);
  EXPECT_TRUE(plan.endpoints[0].stall);
  // The name out2 splits into number 2 and direction out; in6 below gives the other direction.
  EXPECT_EQ(plan.endpoints[0].endpoint, 2);
  EXPECT_FALSE(plan.endpoints[0].in);
  EXPECT_FALSE(plan.endpoints[1].stall);
  EXPECT_TRUE(plan.endpoints[1].in);
  EXPECT_EQ(plan.hangAtMs, 900u);
  // The file speaks in milliseconds and the plan in clocks, so 3000 must arrive multiplied by the
  // clocks in one millisecond.
  EXPECT_EQ(plan.synthesizer.slowStartClocks, 3000 * synthesizer::kClocksPerMs);
  EXPECT_TRUE(plan.i2cBusStuck);
}

TEST(FaultFileTest, ALineThatDoesNotParseIsNamedWithItsLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first case puts a valid line before the bad one, so its expected number 2 shows that lines
  // are counted, not just failures. The others cover missing, surplus, repeated and conflicting
  // words as well as values out of range.
  const Case cases[] = {
      {"synthesizer-silent\nunplug at-ms 3\n", "faults.txt:2: unknown fault \"unplug\""},
      {"lose-to-synthesizer\n", "faults.txt:1: lose-to-synthesizer takes one of every or rate"},
      {"lose-to-synthesizer every 3 rate 0.1\n", "takes one of every or rate"},
      {"lose-to-synthesizer rate 1.5\n", "rate takes a number from 0 to 1, not \"1.5\""},
      {"serial-cable-loose at-byte 0\n", "at-byte takes a whole number from 1 to 4294967295, not \"0\""},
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
    // Fresh for each case, so a message left by the previous one cannot satisfy the search.
    std::vector<FaultLine> lines;
    std::string error;
    EXPECT_FALSE(Parse(c.text, lines, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
}

// A number the unit cannot hold is refused with its line, never wrapped: every 4294967296 once
// became every 0, no fault at all.
TEST(FaultFileTest, NumbersOutOfRangeAreRefusedWithTheirLine) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Several values sit one past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
  // code 256 is one above 0xFF. The limits differ by word: every and at-request start at 1,
  // whereas at-ms and after-bytes also take 0.
  const Case cases[] = {
      {"lose-to-synthesizer every 4294967296",
       "every takes a whole number from 1 to 4294967295, not \"4294967296\""},
      {"corrupt-from-synthesizer every 18446744073709551616",
       "every takes a whole number from 1 to 4294967295"},
      {"lose-from-synthesizer every -1", "every takes a whole number from 1 to 4294967295"},
      {"serial-cable-loose at-byte 4294967296", "at-byte takes a whole number from 1 to 4294967295"},
      {"slow-synthesizer-start ms 768614336404565", "ms takes a whole number from 1 to 4294967295"},
      {"usb-unplug at-ms 18446744073709", "at-ms takes a whole number from 0 to 4294967295"},
      {"usb-unplug at-request 4294967296", "at-request takes a whole number from 1 to 4294967295"},
      {"usb-unplug at-request 1 after-bytes 4294967296",
       "after-bytes takes a whole number from 0 to 4294967295"},
      {"usb-unplug at-ms 1 replug-after-ms 18446744073709551615",
       "replug-after-ms takes a whole number from 0 to 4294967295"},
      {"usb-unplug at-request 1 code 256", "code takes a request code from 0x00 to 0xFF"},
      {"controller-hang at-ms 99999999999999999999", "at-ms takes a whole number from 0 to 4294967295"},
      {"seed 18446744073709551616", "seed takes one whole number from 0 to 18446744073709551615"},
  };
  for (const Case& c : cases) {
    std::vector<FaultLine> lines;
    std::string error;
    // The valid seed line in front moves the tested line to number 2, also for the case that is
    // itself a seed.
    EXPECT_FALSE(Parse(std::string("seed 3\n") + c.line + "\n", lines, error)) << c.line;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // message begins with the file and line.
    EXPECT_EQ(error.rfind("faults.txt:2: ", 0), 0u) << c.line << " gave: " << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.line << " gave: " << error;
  }
  // The largest numbers are the faults they say.
  const auto plan = PlanOf(
      "seed 18446744073709551615\n"
      "lose-to-synthesizer every 4294967295\n"
      "controller-hang at-ms 4294967295\n");
  // The seed takes the full 64-bit range, while the counts and times below stop at 2^32 - 1. Both
  // ends must arrive unchanged.
  EXPECT_EQ(plan.seed, 18446744073709551615u);
  EXPECT_EQ(plan.synthesizer.received.dropEvery, 4294967295u);
  EXPECT_EQ(plan.hangAtMs, 4294967295u);
}

// The chip has endpoints 0 (the control endpoint) to 7 each way and no other: a fault on one it
// does not have would be taken and do nothing.
TEST(FaultFileTest, OnlyTheChipsEndpointsCanBeFaulted) {
  // Apart from numbers beyond 7, this holds near misses in spelling: a leading zero, capitals, a
  // missing or negative number. in0 and out0 are refused too, because endpoint 0 is only reachable
  // as control.
  for (const char* refused : {"in8", "out8", "in0", "out0", "in01", "out07", "in15", "IN1", "in",
                              "out", "in-1", "control0", "ep2"}) {
    std::vector<FaultLine> lines;
    std::string error;
    EXPECT_FALSE(Parse(std::string("endpoint-stall endpoint ") + refused + "\n", lines, error))
        << refused;
    // The refused word must be quoted in full, so in01 may not be reported as in1.
    EXPECT_NE(error.find("endpoint takes control, in1 to in7 or out1 to out7, not \"" +
                         std::string(refused) + "\""),
              std::string::npos)
        << error;
  }
  // The accepted names at the edges: control becomes endpoint 0, in1 is the lowest numbered one
  // and out7 the highest.
  const auto plan = PlanOf("endpoint-stall endpoint control\nendpoint-nak endpoint in1\n"
                           "endpoint-nak endpoint out7\n");
  ASSERT_EQ(plan.endpoints.size(), 3u);
  EXPECT_EQ(plan.endpoints[0].endpoint, 0);
  EXPECT_EQ(plan.endpoints[1].endpoint, 1);
  EXPECT_TRUE(plan.endpoints[1].in);
  EXPECT_EQ(plan.endpoints[2].endpoint, 7);
  EXPECT_FALSE(plan.endpoints[2].in);
}

}  // namespace
