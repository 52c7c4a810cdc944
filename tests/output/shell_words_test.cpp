/* shell_words_test.cpp - a word quoted for a shell is read back by that shell
 * as the same word: a real /bin/sh natively, the Windows argument splitter in
 * the Windows build; and the start of a printed command under Wine is the
 * runner and this program's Linux path. */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "output/shell_words.h"

namespace {

using gauge_output::Shell;
using gauge_output::ShellWord;

struct WordCase {
  const char* what;
  std::string word;
  bool plainForPosix;   /* comes back unquoted for a POSIX shell */
  bool plainForWindows; /* ... and for cmd or PowerShell */
};

void PrintTo(const WordCase& c, std::ostream* out) { *out << c.what; }

const std::vector<WordCase> kWords = {
    {"plain", "lamp.so", true, true},
    {"relative path", "build/native/plugins/lamp.so", true, true},
    {"option with value", "--update-goldens=changed", true, true},
    {"empty", "", false, false},
    {"space", "my gauge.so", false, false},
    {"single quote", "it's.so", false, false},
    {"double quote", "say \"hi\"", false, false},
    {"dollar", "$HOME/x", false, false},
    {"windows path", "Z:\\work\\lamp.dll", false, true},
    {"windows path with a space", "Z:\\work\\my gauge\\lamp.dll", false, false},
    {"trailing backslash", "C:\\my folder\\", false, false},
    {"backslashes before a quote", "a\\\\\"b", false, false},
    {"glob and separators", "*.so;ls|cat&", false, false},
    {"tab", "a\tb", false, false},
};

class ShellWordCase : public ::testing::TestWithParam<WordCase> {};

#if !defined(_WIN32)
/* What /bin/sh makes of `printf %s WORD`. */
std::string ReadBackBySh(const std::string& quoted) {
  const std::string command = "printf '%s' " + quoted;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  std::string out;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}
#else
/* What the Windows argument splitter makes of `program WORD`. */
std::string ReadBackByWindows(const std::string& quoted) {
  const std::string line = "program " + quoted;
  std::wstring wide(line.begin(), line.end());
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(wide.c_str(), &count);
  if (args == nullptr || count != 2) {
    if (args != nullptr) LocalFree(args);
    return "(split into " + std::to_string(count) + " words)";
  }
  std::string word;
  for (const wchar_t* c = args[1]; *c != 0; ++c) word += char(*c);
  LocalFree(args);
  return word;
}
#endif

TEST_P(ShellWordCase, ReadsBackAsTheSameWord) {
  const WordCase& c = GetParam();
  const std::string posix = ShellWord(c.word, Shell::kPosix);
  const std::string windows = ShellWord(c.word, Shell::kWindows);
  EXPECT_EQ(posix == c.word, c.plainForPosix) << posix;
  EXPECT_EQ(windows == c.word, c.plainForWindows) << windows;
#if !defined(_WIN32)
  EXPECT_EQ(ReadBackBySh(posix), c.word) << posix;
#else
  EXPECT_EQ(ReadBackByWindows(windows), c.word) << windows;
#endif
}

INSTANTIATE_TEST_SUITE_P(Words, ShellWordCase, ::testing::ValuesIn(kWords),
                         [](const ::testing::TestParamInfo<WordCase>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

#if !defined(_WIN32)
TEST(ProgramWords, NativelyTheProgramAsCalled) {
  EXPECT_FALSE(gauge_output::UnderWine());
  EXPECT_EQ(gauge_output::UserShell(), Shell::kPosix);
  EXPECT_EQ(gauge_output::LinuxPath("Z:\\work\\lamp.dll"), "");
  gauge_output::RememberProgram("tools/my host/gauge-host");
  EXPECT_EQ(gauge_output::ProgramWords(), "'tools/my host/gauge-host'");
  gauge_output::RememberProgram("");
  /* Never remembered: the program's own file, which runs from anywhere. */
  const std::string own = gauge_output::ProgramWords();
  EXPECT_EQ(own.front(), '/') << own;
  EXPECT_NE(own.find("output_tests"), std::string::npos) << own;
}
#else
/* The Windows tests run under Wine, started by the SDK's runner. */
TEST(ProgramWords, UnderWineTheRunnerAndTheLinuxPath) {
  ASSERT_TRUE(gauge_output::UnderWine());
  EXPECT_EQ(gauge_output::UserShell(), Shell::kPosix);
  EXPECT_EQ(gauge_output::LinuxPath("Z:\\tmp\\my gauge\\lamp.dll"), "/tmp/my gauge/lamp.dll");
  const char* runner = std::getenv("GAUGE_WINE_RUN");
  ASSERT_NE(runner, nullptr) << "not started by the SDK's Wine runner";
  const std::string words = gauge_output::ProgramWords();
  const std::string start = ShellWord(runner, Shell::kPosix) + " /";
  EXPECT_EQ(words.compare(0, start.size(), start), 0) << words;
  EXPECT_NE(words.find("output_tests.exe"), std::string::npos) << words;
  EXPECT_EQ(words.find('\\'), std::string::npos) << words;
}
#endif

}  // namespace
