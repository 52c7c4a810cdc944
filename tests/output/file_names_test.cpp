/* file_names_test.cpp - file-name parts from gauge names never meet. */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/file_names.h"

namespace {

// Checks how gauge names become parts of file names: FilePart cleans a single name, and
// UniqueFileParts gives a list of names distinct parts in the same order. Lower folds case so that
// parts differing only in case count as a clash.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(FilePart, KeepsLettersDigitsDashAndUnderscoreOnly) {
  EXPECT_EQ(gauge_output::FilePart("autobrake#2"), "autobrake_2");
  EXPECT_EQ(gauge_output::FilePart("a b"), "a_b");
  EXPECT_EQ(gauge_output::FilePart("../../etc/passwd"), "______etc_passwd");
  // One underscore per byte, not per character: these two bytes are a single UTF-8 letter.
  EXPECT_EQ(gauge_output::FilePart("\xC3\xA9"), "__");
  EXPECT_EQ(gauge_output::FilePart(""), "_");
  EXPECT_EQ(gauge_output::FilePart(std::string(300, 'x')).size(), gauge_output::kMaxFilePart);
}

TEST(UniqueFileParts, NamesThatWouldShareAFileGetDistinctParts) {
  const struct {
    std::vector<std::string> names, parts;
  } cases[] = {
      {{"ab", "at"}, {"ab", "at"}},
      {{"a b", "a_b"}, {"a_b", "a_b-2"}},
      {{"AB", "ab"}, {"AB", "ab-2"}}, /* one file on Windows */
      {{"x", "x", "x"}, {"x", "x-2", "x-3"}},
      /* A suffix never takes the name a later gauge has of its own. */
      {{"a b", "a_b", "a_b-2"}, {"a_b", "a_b-3", "a_b-2"}},
      {{"a?", "a*", "a_-2"}, {"a_", "a_-3", "a_-2"}},
  };
  // Besides the exact parts, each list is checked for clashes after case folding; insert reports
  // false on a repeat. For "a b", "a_b", "a_b-2" the second gets -3, because -2 belongs to the
  // third.
  for (const auto& c : cases) {
    const std::vector<std::string> parts = gauge_output::UniqueFileParts(c.names);
    EXPECT_EQ(parts, c.parts) << c.names.front();
    std::set<std::string> folded;
    for (const std::string& part : parts) EXPECT_TRUE(folded.insert(Lower(part)).second) << part;
  }
}

// The names differ only in their 101st character, which shortening to 100 or fewer would lose.
TEST(UniqueFileParts, LongNamesThatShareTheirStartStayDistinct) {
  const std::string stem(100, 'g');
  const std::vector<std::string> parts = gauge_output::UniqueFileParts({stem + "1", stem + "2"});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0], parts[1]);
  // The extra 4 leaves room for a suffix such as "-2" after a part of full length.
  EXPECT_LE(parts[1].size(), gauge_output::kMaxFilePart + 4);
}

}  // namespace
