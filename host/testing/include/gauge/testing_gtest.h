/* gauge/testing_gtest.h - gauge/testing.h's Results as GoogleTest
 * assertions, so a failure prints its whole message (the verdict and the
 * trace's tail for a crashed gauge, the differing pixels for a picture):
 *
 *   EXPECT_TRUE(gauge::testing::Passed(panel.Frame()));
 *   EXPECT_TRUE(gauge::testing::Passed(panel.CompareGolden("golden/on.png")));
 *   ASSERT_TRUE(gauge::testing::TagIs(panel, "SWCH", gauge::testing::Value::Int(1)));
 *
 * A Result converts to bool, so EXPECT_TRUE(panel.Frame()) compiles too,
 * but prints only "false"; Passed() prints the message.
 */
#ifndef GAUGE_TESTING_GTEST_H
#define GAUGE_TESTING_GTEST_H

#include <gtest/gtest.h>

#include "gauge/testing.h"

namespace gauge::testing {

inline ::testing::AssertionResult Passed(const Result& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.message();
}

/* The tag holds value after the panel's last call. */
inline ::testing::AssertionResult TagIs(const Panel& panel, const std::string& tag, const Value& value) {
  const std::optional<Value> actual = panel.Tag(tag);
  if (actual && *actual == value) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << tag << " is " << (actual ? ToString(*actual) : std::string("unset"))
                                       << " after frame " << panel.frame() << ", expected " << ToString(value);
}

inline void PrintTo(const Value& value, std::ostream* out) { *out << ToString(value); }
inline void PrintTo(const Message& message, std::ostream* out) { *out << ToString(message); }

}  // namespace gauge::testing

#endif
