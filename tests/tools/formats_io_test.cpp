/* Whole-file reading and atomic writing. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "formats/formats_io.h"
#include "formats_test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace gauge_formats;

namespace {

// The second content is far shorter than the first, 3 bytes after 100000, so a write that overlaid
// the old file without shortening it would be caught.
TEST(FormatsIo, AtomicWriteReplacesTheFileAndLeavesNoTemporaryBehind) {
  formats_test::TempDir dir;
  std::string path = dir.File("asset.bin"), error;
  const std::vector<uint8_t> first(100000, 0x11), second = {1, 2, 3};
  ASSERT_TRUE(WriteFileAtomic(path, first, &error)) << error;
  ASSERT_TRUE(WriteFileAtomic(path, second, &error)) << error;
  std::vector<uint8_t> read;
  // The limit of 1000 lies between the two sizes, so the read itself fails if the first content is
  // still in place.
  ASSERT_TRUE(ReadWholeFile(path, 1000, &read, &error)) << error;
  EXPECT_EQ(read, second);
  int entries = 0;
  // Listing the directory catches a temporary file left beside the target under whatever name it
  // was given.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string(), "asset.bin");
  }
  EXPECT_EQ(entries, 1);
  // Empty content is a valid write, and a limit of 0 admits the empty file. The vector still holds
  // three bytes from the earlier read, so finding it empty shows that a successful read replaces
  // old content.
  ASSERT_TRUE(WriteFileAtomic(path, {}, &error)) << error;
  ASSERT_TRUE(ReadWholeFile(path, 0, &read, &error)) << error;
  EXPECT_TRUE(read.empty());
}

TEST(FormatsIo, FailedWriteNamesThePathAndChangesNothing) {
  formats_test::TempDir dir;
  // The parent directory does not exist, so the write has nowhere to create its file and must not
  // make the directory itself.
  std::string path = dir.File("missing-dir/asset.bin"), error;
  EXPECT_FALSE(WriteFileAtomic(path, std::vector<uint8_t>{1}, &error));
  EXPECT_THAT(error, StartsWith(path + ": cannot create"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(FormatsIo, ReadRefusesMissingAndOversizedFiles) {
  formats_test::TempDir dir;
  std::string path = dir.File("big.bin"), error;
  ASSERT_TRUE(WriteFileAtomic(path, std::vector<uint8_t>(70000, 7), &error)) << error;
  // The single 9 is a marker: a refused read has to leave the caller's vector as it was.
  std::vector<uint8_t> read = {9};
  // The limit is inclusive: 69999 refuses a file of 70000 bytes, while exactly 70000 accepts it
  // below.
  EXPECT_FALSE(ReadWholeFile(path, 69999, &read, &error));
  EXPECT_EQ(error, path + ": file is larger than 69999 bytes");
  EXPECT_EQ(read, std::vector<uint8_t>{9});
  ASSERT_TRUE(ReadWholeFile(path, 70000, &read, &error)) << error;
  EXPECT_EQ(read.size(), 70000u);
  EXPECT_FALSE(ReadWholeFile(dir.File("absent.bin"), 10, &read, &error));
  EXPECT_THAT(error, StartsWith(dir.File("absent.bin") + ": cannot open"));
}

TEST(FormatsIo, OnlyRegularFilesAreOpenedAndNothingIsRead) {
  formats_test::TempDir dir;
  std::filesystem::create_directory(dir.File("assets.dir"));
  struct Case {
    std::string path;
    const char* expected;
  };
  // The explicit length of 3 keeps the bytes from the NUL on; built from the literal alone, the
  // string would end after "a".
  std::vector<Case> cases = {
      {dir.File("assets.dir"), "is a directory, not a regular file"},
      {"", "an empty path names no file"},
      {std::string("a\0b", 3), "the path holds a NUL character"},
  };
#if !defined(_WIN32)
  /* A FIFO with no writer: a blocking open would wait here forever. */
  ASSERT_EQ(mkfifo(dir.File("pipe.wav").c_str(), 0600), 0);
  cases.push_back({dir.File("pipe.wav"), "is a FIFO, not a regular file"});
  // This device supplies zeros without end, so it has to be refused for its type and not by
  // reading up to the limit.
  cases.push_back({"/dev/zero", "is a character device, not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> read = {9};
    std::string error;
    EXPECT_FALSE(ReadWholeFile(c.path, 1000, &read, &error));
    EXPECT_THAT(error, HasSubstr(c.expected));
    // The message has to stay on one line, whatever the path holds.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(read, std::vector<uint8_t>{9});
    // Opening directly must refuse the same paths as the whole-file read.
    InputFile file;
    EXPECT_FALSE(file.Open(c.path, &error));
  }
}

TEST(FormatsIo, InputFileReadsAtOffsetsAndRefusesRangesPastTheEnd) {
  formats_test::TempDir dir;
  std::string path = dir.File("ten.bin"), error;
  ASSERT_TRUE(WriteFileAtomic(path, std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, &error)) << error;
  InputFile file;
  ASSERT_TRUE(file.Open(path, &error)) << error;
  EXPECT_EQ(file.size(), 10u);
  uint8_t bytes[4] = {};
  // Offset 6 plus 4 bytes ends exactly at the size of 10, the last range of this length that fits;
  // offset 7 would need 11.
  EXPECT_TRUE(file.ReadAt(6, bytes, 4));
  EXPECT_EQ(bytes[0], 6);
  EXPECT_EQ(bytes[3], 9);
  EXPECT_FALSE(file.ReadAt(7, bytes, 4));
  // Added in 64 bits, this offset plus 4 wraps to 2, which a check of the form offset + count <=
  // size would accept.
  EXPECT_FALSE(file.ReadAt(UINT64_MAX - 1, bytes, 4)) << "an offset near 2^64 must not wrap";
  // Unlike ReadAt, ReadSome shortens a range that crosses the end: from offset 8 only bytes 8 and
  // 9 remain, so it returns 2.
  EXPECT_EQ(file.ReadSome(8, bytes, 4), 2u);
}

TEST(FormatsIo, FileNameOfTakesTheLastComponentOfEitherSeparator) {
  EXPECT_EQ(FileNameOf("a/b/FTASCI10.RAW"), "FTASCI10.RAW");
  EXPECT_EQ(FileNameOf("Z:\\assets\\switchup.wav"), "switchup.wav");
  EXPECT_EQ(FileNameOf("plain.pbg"), "plain.pbg");
  // A trailing separator leaves an empty last component, and the directory name is not used in its
  // place.
  EXPECT_EQ(FileNameOf("dir/"), "");
}

/* The host core resolves panel and plug-in paths with these, the front-ends
 * scenario paths: a path means the same to both. */
TEST(FormatsIo, PathsSplitAndAnchorTheSameInEitherSeparator) {
  // A file directly under the root keeps the separator as its directory, where "" or "." would
  // point elsewhere. "C:a.dll" counts as absolute for its drive prefix although it has no
  // separator, so its directory is still ".".
  const struct {
    std::string path, directory;
    bool separator, absolute;
  } cases[] = {
      {"a/b/c.json", "a/b", true, false},
      {"a\\b\\c.json", "a\\b", true, false},
      {"c.json", ".", false, false},
      {"", ".", false, false},
      {"/c.json", "/", true, true},
      {"\\c.json", "\\", true, true},
      {"/usr/lib/a.so", "/usr/lib", true, true},
      {"C:\\gauges\\a.dll", "C:\\gauges", true, true},
      {"C:a.dll", ".", false, true},
      {"dir/", "dir", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(HasSeparator(c.path), c.separator) << c.path;
    EXPECT_EQ(IsAbsolute(c.path), c.absolute) << c.path;
  }
}

}  // namespace
