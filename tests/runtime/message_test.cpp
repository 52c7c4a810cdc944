/* message_test.cpp - the HostMessage accessors and TruncateToInt32. */
#include <gtest/gtest.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "gauge/message.h"

namespace {

/* A record whose every byte is distinct, as the host's message definition
 * might leave it. */
HostMessage PatternedMessage() {
  // The factor 7 is odd, so i * 7 modulo 256 repeats only after 256 bytes; the 72-byte record
  // therefore holds no value twice. Byte 14 is 0xA0 + 98 = 258, which the cast cuts to 0x02. A
  // byte moved to another offset shows up as well as one overwritten.
  HostMessage message;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&message);
  for (size_t i = 0; i < sizeof message; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i * 7);
  return message;
}

// Copies the raw record, so two snapshots can be compared by byte offset, including the bytes no
// named field here reaches.
std::vector<unsigned char> Bytes(const HostMessage& message) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&message);
  return {p, p + sizeof message};
}

// Sets the tag and value directly instead of through SetRealData, so a getter test cannot pass or
// fail because of a setter.
HostMessage RealMessage(double value) {
  HostMessage message = PatternedMessage();
  message.dataType = kDataTypeReal;
  message.realData = value;
  return message;
}

// The integer fills only the low four of the eight value bytes. The upper four keep the pattern,
// so a getter that read the value as a double would not return the integer.
HostMessage IntMessage(int32_t value) {
  HostMessage message = PatternedMessage();
  message.dataType = kDataTypeInt;
  message.intData = value;
  return message;
}

// The fraction is dropped first, then the low 32 bits are kept as a signed number: 3000000000 -
// 2^32 = -1294967296, and 10000000000 - 2 * 2^32 = 1410065408. A NaN reads as 0.
TEST(GetIntData, TruncatesARealTowardZeroWithTheLow32Bits) {
  struct {
    double value;
    int32_t expected;
  } const cases[] = {{2.9, 2},
                     {-2.9, -2},
                     {0.999, 0},
                     {-0.999, 0},
                     {3000000000.0, -1294967296},
                     {1.0e10, 1410065408},
                     {std::nan(""), 0},
                     {2147483647.0, INT_MAX},
                     {-2147483648.0, INT_MIN}};
  for (const auto& c : cases) {
    const HostMessage message = RealMessage(c.value);
    EXPECT_EQ(GetIntData(&message), c.expected) << c.value;
  }
}

// 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway between 16777216 and 16777218,
// and the tie goes to the even 16777216. INT_MIN is a power of two and converts exactly.
TEST(GetRealData, ConvertsAnIntegerToFloat) {
  struct {
    int32_t value;
    float expected;
  } const cases[] = {{7, 7.0f}, {-7, -7.0f}, {16777217, 16777216.0f}, {0, 0.0f}, {INT_MIN, -2147483648.0f}};
  for (const auto& c : cases) {
    const HostMessage message = IntMessage(c.value);
    EXPECT_EQ(GetRealData(&message), c.expected) << c.value;
  }
}

// With a tag that is neither integer nor real, each getter takes the value bytes at offset 24 as
// its own type. The low word of the double -1234.5 is 0, so GetIntData must give 0 here, whereas
// treating the record as a real would give -1234.
TEST(Accessors, UnknownDataTypeReadsTheValueBytesAsTheyAre) {
  HostMessage message = PatternedMessage();
  message.dataType = 0x12345678;
  const double stored = -1234.5;
  std::memcpy(reinterpret_cast<unsigned char*>(&message) + 24, &stored, sizeof stored);
  EXPECT_EQ(GetRealData(&message), -1234.5f);
  int32_t low;
  std::memcpy(&low, reinterpret_cast<unsigned char*>(&message) + 24, sizeof low);
  EXPECT_EQ(GetIntData(&message), low);
  EXPECT_EQ(message.dataType, 0x12345678u); /* read, not rewritten */
}

// 0.1f widens to about 0.10000000149, and those extra digits must survive. Both the equality and
// the inequality are needed: together they rule out a setter that stores the double 0.1.
TEST(SetRealData, StoresTheFloatWidenedNotTheNearestDouble) {
  HostMessage message = PatternedMessage();
  SetRealData(&message, 0.1f);
  EXPECT_EQ(message.dataType, kDataTypeReal);
  EXPECT_EQ(message.realData, double(0.1f));
  EXPECT_NE(message.realData, 0.1);
  EXPECT_NEAR(message.realData, 0.100000001490116, 1e-15);
}

// The value occupies bytes 24 to 31, and an integer store may touch only 24 to 27. The leftover
// half of 1234.5 must not leak into later reads: the new tag makes GetRealData convert the integer
// 42 instead of reading eight bytes.
TEST(SetIntData, AfterSetRealDataKeepsTheDoublesUpperHalf) {
  HostMessage message = PatternedMessage();
  SetRealData(&message, 1234.5f);
  unsigned char upper[4];
  std::memcpy(upper, reinterpret_cast<unsigned char*>(&message) + 28, 4);
  SetIntData(&message, 42);
  EXPECT_EQ(message.dataType, kDataTypeInt);
  EXPECT_EQ(std::memcmp(upper, reinterpret_cast<unsigned char*>(&message) + 28, 4), 0);
  EXPECT_EQ(GetRealData(&message), 42.0f);
  EXPECT_EQ(GetIntData(&message), 42);
}

// The answer is normalised to 1, not passed through: 0x80000000 returned as it is would be
// negative, and 0x100 narrowed to a byte would be 0.
TEST(HasResult, AnyNonzeroWordIsAnAnswer) {
  struct {
    uint32_t result;
    int32_t expected;
  } const cases[] = {{0, 0}, {1, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 1}, {0x100u, 1}};
  for (const auto& c : cases) {
    HostMessage message = PatternedMessage();
    message.result = c.result;
    EXPECT_EQ(HasResult(&message), c.expected) << c.result;
  }
}

/* Each accessor against the bytes it may change: every other byte of the
 * record, the host-defined ones included, must come back unchanged. */
TEST(Accessors, EachWritesOnlyItsOwnBytes) {
  // One accessor call with the byte ranges it may write; the getters and HasResult have an empty
  // list, so for them the whole record must stay the same.
  struct Case {
    const char* name;
    std::function<void(HostMessage*)> call;
    std::vector<std::pair<size_t, size_t>> owned; /* [begin, end) byte ranges */
  };
  const std::vector<Case> cases = {
      {"SetIntData", [](HostMessage* m) { SetIntData(m, -5); }, {{8, 12}, {24, 28}}},
      {"SetRealData", [](HostMessage* m) { SetRealData(m, 3.25f); }, {{8, 12}, {24, 32}}},
      {"SetDataTag", [](HostMessage* m) { SetDataTag(m, MakeFourCC("AB_C")); }, {{56, 60}}},
      {"MakeGetData", [](HostMessage* m) { MakeGetData(m); }, {{0, 4}}},
      {"MakeSetData", [](HostMessage* m) { MakeSetData(m); }, {{0, 4}}},
      {"GetIntData", [](HostMessage* m) { (void)GetIntData(m); }, {}},
      {"GetRealData", [](HostMessage* m) { (void)GetRealData(m); }, {}},
      {"HasResult", [](HostMessage* m) { (void)HasResult(m); }, {}},
  };
  for (const Case& c : cases) {
    // Runs with an integer, a real and an unknown tag, since the getters choose their path by
    // dataType and none of the paths may write.
    for (FourCC type : {kDataTypeInt, kDataTypeReal, FourCC(0x01020304)}) {
      HostMessage message = PatternedMessage();
      message.dataType = type;
      const std::vector<unsigned char> before = Bytes(message);
      c.call(&message);
      const std::vector<unsigned char> after = Bytes(message);
      for (size_t i = 0; i < sizeof message; ++i) {
        bool owned = false;
        for (const auto& [begin, end] : c.owned) owned = owned || (i >= begin && i < end);
        // Owned bytes are skipped, not required to change; the values written there are checked in
        // WriteTheDocumentedValues.
        if (!owned) {
          EXPECT_EQ(after[i], before[i]) << c.name << " changed byte " << i;
        }
      }
    }
  }
}

// The codes are spelled as literals, not as the header's constants, so a changed constant fails
// here. MakeFourCC puts the first character in the highest byte: the 's' of "swAB" is the 0x73 of
// 0x73774142.
TEST(Accessors, WriteTheDocumentedValues) {
  HostMessage message = PatternedMessage();
  MakeGetData(&message);
  EXPECT_EQ(message.id, 0x67657464u);
  MakeSetData(&message);
  EXPECT_EQ(message.id, 0x73657464u);
  SetDataTag(&message, MakeFourCC("swAB"));
  EXPECT_EQ(message.dataTag, 0x73774142u);
  SetIntData(&message, -77);
  EXPECT_EQ(message.dataType, 0x696E7420u);
  EXPECT_EQ(message.intData, -77);
  SetRealData(&message, -2.5f);
  EXPECT_EQ(message.dataType, 0x7265616Cu);
  EXPECT_EQ(message.realData, -2.5);
  /* Stored little-endian: "getd" lies in memory as d, t, e, g. */
  MakeGetData(&message);
  EXPECT_EQ(std::memcmp(&message, "dteg", 4), 0);
}

TEST(Accessors, HostDefinedBytesSurviveAFullGetAndSetSequence) {
  HostMessage message = PatternedMessage();
  const std::vector<unsigned char> before = Bytes(message);
  SetRealData(&message, 0.0f);
  SetDataTag(&message, MakeFourCC("AB_C"));
  MakeGetData(&message);
  // Stands in for the host's answer. The test itself changes this field, so bytes 20 to 24 are
  // absent from the ranges compared below, as are the id, tag and value bytes the accessors own.
  message.result = 1;
  (void)HasResult(&message);
  (void)GetRealData(&message);
  SetIntData(&message, 0);
  SetDataTag(&message, MakeFourCC("swAB"));
  (void)GetIntData(&message);
  MakeSetData(&message);
  SetIntData(&message, 1);
  const std::vector<unsigned char> after = Bytes(message);
  for (auto [begin, end] : {std::pair{4, 8}, std::pair{12, 20}, std::pair{32, 56}, std::pair{60, 72}})
    for (int i = begin; i < end; ++i) EXPECT_EQ(after[size_t(i)], before[size_t(i)]) << "byte " << i;
}

struct RoundingMode {
  int mode;
  const char* name;
};
const RoundingMode kRoundingModes[] = {
    {FE_TONEAREST, "to nearest"}, {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"}, {FE_TOWARDZERO, "toward zero"}};

/* Runs body under each rounding mode, restoring the caller's afterwards. */
void UnderEveryRoundingMode(const std::function<void(const char*)>& body) {
  const int saved = std::fegetround();
  for (const RoundingMode& r : kRoundingModes) {
    ASSERT_EQ(std::fesetround(r.mode), 0) << r.name;
    body(r.name);
  }
  std::fesetround(saved);
}

TEST(TruncateToInt32, SameAnswerUnderEveryRoundingMode) {
  // A power of two, so exact as a double. Values at or beyond this magnitude must give 0. Doubles
  // just below it are 1024 apart, which makes two63 - 1024 the largest one still inside the range.
  const double two63 = std::ldexp(1.0, 63);
  struct {
    double value;
    int32_t expected;
  } const cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.5, 0},
      {-0.5, 0},
      {1.5, 1},
      {-1.5, -1},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {two63, 0},
      {-two63, 0},
      {two63 - 1024.0, -1024},         /* 0x7FFFFFFFFFFFFC00: low word 0xFFFFFC00 */
      {-two63 + 1024.0, 1024},         /* 0x8000000000000400 */
      {2147483648.0, INT_MIN},         /* 2^31 */
      {-2147483648.0, INT_MIN},        /* -2^31 */
      {2147483647.9, INT_MAX},
      {4294967295.9, -1},              /* low word of 4294967295 */
      {4294967296.0, 0},               /* 2^32 */
      {4294967301.0, 5},
      {3e9, -1294967296},
      {-3e9, 1294967296},
      {1e10, 1410065408},
      {4503599627370497.0, 1},         /* 2^52 + 1 */
      {5e-324, 0},
      {-0.0, 0},
      {1e300, 0},
  };
  // The mode matters for values such as 2147483647.9: a conversion that followed upward rounding
  // would reach 2^31 and give INT_MIN instead of INT_MAX.
  UnderEveryRoundingMode([&](const char* mode) {
    for (const auto& c : cases) {
      volatile double input = c.value; /* keep the call at run time, in this mode */
      EXPECT_EQ(TruncateToInt32(input), c.expected) << c.value << " rounding " << mode;
    }
  });
}

/* Inside the 64-bit range the result is the low word of C++'s own
 * truncating conversion. */
TEST(TruncateToInt32, MatchesTheLowWordOfA64BitTruncation) {
  std::mt19937_64 random(99);
  // Drawing the exponent evenly spreads the magnitudes from 2^-4 up to the edge of the 64-bit
  // range; drawing the value evenly would almost never give a small one.
  std::uniform_real_distribution<double> exponent(-4.0, 62.9);
  UnderEveryRoundingMode([&](const char* mode) {
    for (int i = 0; i < 20000; ++i) {
      const double magnitude = std::pow(2.0, exponent(random)) * (1.0 + double(random() % 1000) / 1000.0);
      const double value = (random() & 1) ? -magnitude : magnitude;
      // The factor of up to 1.999 can lift 2^62.9 past 2^63, where the static_cast below would be
      // undefined behaviour.
      if (std::fabs(value) >= std::ldexp(1.0, 63)) continue;
      volatile double input = value;
      // The 64-bit cast truncates toward zero in any rounding mode, and the unsigned casts then
      // keep the low word: -2.9 becomes -2, then 0xFFFFFFFE, then -2 again.
      const int32_t expected = int32_t(uint32_t(uint64_t(static_cast<int64_t>(input))));
      // A failed ASSERT_EQ leaves only this call of the lambda, so the remaining rounding modes
      // still run.
      ASSERT_EQ(TruncateToInt32(input), expected) << std::hexfloat << value << " rounding " << mode;
    }
  });
}

}  // namespace
