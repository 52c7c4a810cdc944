/* format_test.cpp - FormatFixed1 and FormatInt.
 *
 * The fixed table runs on every target and is the check that all of them
 * print the same text: its expected texts were worked out by hand from the
 * values' exact decimal expansions, not produced by the code under test.
 * Natively the C library's exact "%.16e" (17 significant digits) serves as
 * an independent source of the digit string for a sweep over random values.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "gauge/format.h"

namespace {

std::string Fixed1(double value) {
  char text[400];
  const size_t length = FormatFixed1(text, sizeof text, value);
  EXPECT_EQ(length, std::strlen(text));
  return text;
}

double Widened(float value) { return double(value); }

struct FixedCase {
  double value;
  const char* text;
};

/* Why each is tricky, with the value's exact expansion where it matters. */
const FixedCase kFixedCases[] = {
    {0.0, "0.0"},
    {-0.0, "0.0"},                                   /* an exact zero has no sign */
    {0.25, "0.3"},                                   /* exact tie: away from zero, not to even */
    {-0.25, "-0.3"},
    {2.25, "2.3"},
    {2.5, "2.5"},
    {0.05, "0.1"},                                   /* 0.05000000000000000277 */
    {-0.05, "-0.1"},
    {0.049999999999999996, "0.0"},                   /* the double below 0.05: 4.9999999999999996e-2 */
    {0.04, "0.0"},
    {-0.04, "-0.0"},                                 /* negative, rounds to zero, keeps its sign */
    {0.15, "0.1"},                                   /* 0.14999999999999999445 */
    {0.35, "0.3"},                                   /* 0.34999999999999997780 */
    {0.45, "0.5"},                                   /* 0.45000000000000001110 */
    {2.35, "2.4"},                                   /* 2.35000000000000008882 */
    {0.95, "0.9"},                                   /* 0.94999999999999995559 */
    {9.95, "9.9"},                                   /* 9.94999999999999928946 */
    {0.96, "1.0"},
    {9.96, "10.0"},                                  /* carry into a new digit */
    {-9.96, "-10.0"},
    {99.95, "100.0"},                                /* 99.95000000000000284217 */
    {-99.95, "-100.0"},
    {9.999999999999998, "10.0"},
    {999999999999999.9, "999999999999999.9"},
    {1.0, "1.0"},
    {-1.0, "-1.0"},
    {0.1, "0.1"},
    {1.05, "1.1"},                                   /* 1.05000000000000004441 */
    {12.345, "12.3"},
    {2.675, "2.7"},
    {Widened(0.3f), "0.3"},                          /* 0.30000001192092895508 */
    {Widened(0.05f), "0.1"},                         /* 0.05000000074505805969 */
    {Widened(-1.45f), "-1.5"},                       /* -1.45000004768371582031 */
    {1e-5, "0.0"},
    {100000000000000.25, "100000000000000.3"},       /* 17 digits 1.0000000000000025e14, then away */
    /* 1e14 + 3/64: exactly ...0.046875, 17 digits round it to ...0.05, so the
     * digit rule goes up where the exact value would not. */
    {100000000000000.046875, "100000000000000.1"},
    /* Ties in the 17th digit go to even: 1e15 + 1/4 -> ...0.2, + 3/4 -> ...0.8. */
    {1000000000000000.25, "1000000000000000.2"},
    {1000000000000000.75, "1000000000000000.8"},
    {1000000000000001.25, "1000000000000001.2"},
    {1000000000000003.75, "1000000000000003.8"},
    {1000000000000000.125, "1000000000000000.1"},
    {1000000000000000.375, "1000000000000000.4"},
    {4503599627370495.5, "4503599627370495.5"},
    {10000000000000002.0, "10000000000000002.0"},
    {123456789012345678.0, "123456789012345680.0"},  /* the double is ...680, shown to 17 digits */
    {1e20, "100000000000000000000.0"},
    {1e23, "99999999999999992000000.0"},             /* exactly 99999999999999991611392 */
    {-1e23, "-99999999999999992000000.0"},
    {5e-324, "0.0"},                                 /* smallest subnormal */
    {-5e-324, "-0.0"},
    {DBL_MIN, "0.0"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
    {-std::numeric_limits<double>::quiet_NaN(), "nan"},
};

/* The text must not follow the floating-point rounding mode either: a host
 * may change it before calling a gauge. */
TEST(FormatFixed1, TrickyValuesGiveTheSameTextOnEveryTargetAndInEveryRoundingMode) {
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const FixedCase& c : kFixedCases)
      EXPECT_EQ(Fixed1(c.value), c.text) << "value " << c.value << " mode " << mode;
  }
  std::fesetround(saved);
}

TEST(FormatFixed1, LargestDoublesShowSeventeenDigitsThenZeros) {
  const std::string max = "17976931348623157" + std::string(292, '0') + ".0";
  EXPECT_EQ(Fixed1(DBL_MAX), max);
  EXPECT_EQ(Fixed1(-DBL_MAX), "-" + max);
  /* 2^1023 = 8.9884656743115795386...e307: the 18th digit, 3, rounds down. */
  EXPECT_EQ(Fixed1(std::ldexp(1.0, 1023)), "89884656743115795" + std::string(291, '0') + ".0");
}

TEST(FormatFixed1, CutsShortToTheCapacityAndStaysTerminated) {
  char text[8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(FormatFixed1(text, 0, 123.45), 0u);
  EXPECT_EQ(text[0], '#');
  EXPECT_EQ(FormatFixed1(text, 1, 123.45), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(FormatFixed1(text, 4, -123.45), 3u);
  EXPECT_STREQ(text, "-12");
  EXPECT_EQ(text[4], '#');
  EXPECT_EQ(FormatFixed1(text, 7, -123.45), 6u);
  EXPECT_STREQ(text, "-123.5");
  EXPECT_EQ(FormatFixed1(text, 3, std::nan("")), 2u);
  EXPECT_STREQ(text, "na");
  char gaugeBuffer[64];
  EXPECT_EQ(FormatFixed1(gaugeBuffer, sizeof gaugeBuffer, DBL_MAX), 63u);
  EXPECT_EQ(std::string(gaugeBuffer), std::string("17976931348623157") + std::string(46, '0'));
}

TEST(FormatInt, PrintsEverySignAndMagnitude) {
  struct {
    int32_t value;
    const char* text;
  } const cases[] = {{0, "0"},           {7, "7"},         {-7, "-7"},           {10, "10"},
                     {-10, "-10"},       {255, "255"},     {316, "316"},         {1000000, "1000000"},
                     {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}, {INT_MIN + 1, "-2147483647"}};
  for (const auto& c : cases) {
    char text[64];
    EXPECT_EQ(FormatInt(text, sizeof text, c.value), std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
  char small[4];
  EXPECT_EQ(FormatInt(small, sizeof small, INT_MIN), 3u);
  EXPECT_STREQ(small, "-21");
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(FormatInt(small, 0, 5), 0u);
  EXPECT_EQ(small[0], '#');
}

#ifndef _WIN32
/* The rule applied to the C library's 17-digit string by integer arithmetic
 * on the digits as one number: mantissa M (17 digits) times 10^(e - 16),
 * rounded to tenths by the remainder's leading digit. */
std::string RuleFromLibc(double value) {
  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.16e", std::fabs(value));
  uint64_t mantissa = 0;
  for (const char* p = scientific; *p != 'e'; ++p)
    if (*p != '.') mantissa = mantissa * 10 + uint64_t(*p - '0');
  const int exponent = std::atoi(std::strchr(scientific, 'e') + 1);
  std::string text;
  if (exponent >= 16) {
    text = std::to_string(mantissa) + std::string(size_t(exponent - 16), '0') + ".0";
  } else {
    const int drop = 15 - exponent; /* digits of M below the tenths */
    uint64_t tenths;
    if (drop == 0) {
      tenths = mantissa;
    } else if (drop > 18) {
      tenths = 0;
    } else {
      uint64_t scale = 1;
      for (int i = 0; i < drop; ++i) scale *= 10;
      tenths = mantissa / scale + (mantissa % scale >= scale / 10 * 5 ? 1 : 0);
    }
    text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  }
  return (value < 0 ? "-" : "") + text;
}

TEST(FormatFixed1, AgreesWithTheRuleAppliedToTheCLibraryDigits) {
  std::mt19937_64 random(1234);
  std::uniform_real_distribution<double> gaugeRange(-1000.0, 1000.0);
  std::uniform_int_distribution<int> hundredths(-200000, 200000), ulps(-3, 3);
  for (int i = 0; i < 300000; ++i) {
    double value;
    switch (i % 4) {
      case 0: { /* any bit pattern that is a finite nonzero number */
        uint64_t bits = random();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value) || value == 0.0) continue;
        break;
      }
      case 1: value = gaugeRange(random); break;
      case 2: value = double(float(gaugeRange(random))); break; /* gauges show widened floats */
      default: { /* near the halfway points x.x5 */
        value = (hundredths(random) * 10 + 5) / 1000.0;
        for (int n = ulps(random); n != 0; n += n > 0 ? -1 : 1)
          value = std::nextafter(value, n > 0 ? INFINITY : -INFINITY);
        if (value == 0.0) continue;
      }
    }
    ASSERT_EQ(Fixed1(value), RuleFromLibc(value)) << std::hexfloat << value;
  }
}
#endif

}  // namespace
