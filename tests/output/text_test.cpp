/* text_test.cpp - any bytes become valid UTF-8, HTML-safe text and JSON that dumps. */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/text.h"

namespace {

const std::string kBad = "\xEF\xBF\xBD"; /* U+FFFD */

// One input and its repaired form. The strings are std::string so that they can hold a nul, and
// what names the case when it fails.
struct Utf8Case {
  const char* what;
  std::string input;
  std::string expected;
};

class ValidUtf8Case : public ::testing::TestWithParam<Utf8Case> {};

// A sequence that starts well and breaks off becomes one U+FFFD, so E2 82 gives one. A byte that
// cannot continue its lead is judged again by itself: 80 may not follow E0, so E0 80 AF gives
// three.
TEST_P(ValidUtf8Case, RepairsAsABrowserDecodes) {
  EXPECT_EQ(gauge_output::ValidUtf8(GetParam().input), GetParam().expected) << GetParam().what;
}

// Inputs with a nul pass their length, since a plain literal would end there. A literal is split
// after an escape when the next letter is a hex digit, as in \x82 followed by A, or the escape
// would swallow it.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ValidUtf8Case,
    ::testing::Values(
        Utf8Case{"ascii", "AB_C swAB", "AB_C swAB"},
        Utf8Case{"empty", "", ""},
        Utf8Case{"nul is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
        Utf8Case{"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"lone continuation", "a\x80z", "a" + kBad + "z"},
        Utf8Case{"latin-1 byte", "caf\xE9", "caf" + kBad},
        Utf8Case{"never a lead byte", "\xC0\xC1\xF5\xFF", kBad + kBad + kBad + kBad},
        Utf8Case{"overlong two-byte slash", "\xC0\xAF", kBad + kBad},
        Utf8Case{"overlong three-byte", "\xE0\x80\xAF", kBad + kBad + kBad},
        Utf8Case{"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        Utf8Case{"truncated at the end", "x\xE2\x82", "x" + kBad},
        Utf8Case{"truncated before ascii", "\xE2\x82" "A", kBad + "A"},
        Utf8Case{"truncated four-byte before a valid one", "\xF0\x9F\x98\xC3\xA9", kBad + "\xC3\xA9"}));

// Tab, newline and carriage return pass unchanged, while other control characters and DEL are
// replaced just like invalid bytes.
TEST(EscapeHtml, EscapesMarkupAndRepairsBytes) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & \"b\"", "a &amp; &quot;b&quot;"},
      {"tab\tand\nlines\r", "tab\tand\nlines\r"},
      {"bell\x07" "del\x7F", "bell" + kBad + "del" + kBad},
      {std::string("nul\0", 4), "nul" + kBad},
      {"\xFF<", kBad + "&lt;"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(gauge_output::EscapeHtml(c.input), c.expected) << c.input;
}

// A newline becomes a backslash and an n, so text taken from a file name cannot begin a forged
// line. Backslashes already present are not doubled, which keeps Windows paths readable but means
// the result cannot be reversed.
TEST(OneLine, ControlCharactersCannotStartALine) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"sound 'a.wav\nFAILED: forged' not found", "sound 'a.wav\\nFAILED: forged' not found"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07" "del\x7F", 13), "nul\\x00bell\\x07del\\x7f"},
      {"C:\\gauges\\a.dll", "C:\\gauges\\a.dll"},
      {"\xFF\n", kBad + "\\n"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(gauge_output::OneLine(c.input), c.expected) << c.input;
}

/* The two one-line forms differ only in what they do with bytes that are not
 * UTF-8: the readers' error texts keep them (the file named as it was
 * given), what the host prints repairs them. */
TEST(OneLine, EscapeControlsKeepsTheBytesOneLineRepairs) {
  const struct {
    std::string input, escaped, oneLine;
  } cases[] = {
      {"a.wav\nFAILED", "a.wav\\nFAILED", "a.wav\\nFAILED"},
      {std::string("\0\x1b[31m\x7F", 7), "\\x00\\x1b[31m\\x7f", "\\x00\\x1b[31m\\x7f"},
      {"caf\xE9\t", "caf\xE9\\t", "caf" + kBad + "\\t"},
      {"\xE2\x82\n", "\xE2\x82\\n", kBad + "\\n"},
      {"\xC3\xA9 C:\\a.dll", "\xC3\xA9 C:\\a.dll", "\xC3\xA9 C:\\a.dll"},
  };
  for (const auto& c : cases) {
    // Since this form keeps bytes such as E9, its result need not be valid UTF-8, unlike that of
    // OneLine.
    EXPECT_EQ(gauge_output::EscapeControls(c.input), c.escaped) << c.input;
    EXPECT_EQ(gauge_output::OneLine(c.input), c.oneLine) << c.input;
  }
}

TEST(DumpJson, InvalidBytesBecomeReplacementCharactersInsteadOfThrowing) {
  nlohmann::ordered_json summary;
  summary["scenario"] = "sc\xFF\xFEnario.json";
  summary["reports"] = {{{"text", "sound 'sw\xE9.wav' not found"}}};
  summary["fine"] = "\xC3\xA9";
  // The library's default dump is strict and throws here, which proves that the input really is
  // invalid.
  EXPECT_THROW((void)summary.dump(), nlohmann::json::type_error); /* what the outputs must never meet */
  std::string text;
  ASSERT_NO_THROW(text = gauge_output::DumpJson(summary, 2));
  // The parser rejects invalid UTF-8 too, so parsing is itself a check. FF and FE are each
  // replaced, hence two marks in the scenario.
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["scenario"], "sc" + kBad + kBad + "nario.json");
  EXPECT_EQ(back["reports"][0]["text"], "sound 'sw" + kBad + ".wav' not found");
  EXPECT_EQ(back["fine"], "\xC3\xA9");
  // ValidUtf8 leaves valid text alone, so equality means that nothing was left to repair.
  EXPECT_EQ(gauge_output::ValidUtf8(text), text);
}

}  // namespace
