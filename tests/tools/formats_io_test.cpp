/* Whole-file reading and atomic writing. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "formats_io.h"
#include "formats_test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace gauge_formats;

namespace {

TEST(FormatsIo, AtomicWriteReplacesTheFileAndLeavesNoTemporaryBehind) {
  formats_test::TempDir dir;
  std::string path = dir.File("asset.bin"), error;
  const std::vector<uint8_t> first(100000, 0x11), second = {1, 2, 3};
  ASSERT_TRUE(WriteFileAtomic(path, first, &error)) << error;
  ASSERT_TRUE(WriteFileAtomic(path, second, &error)) << error;
  std::vector<uint8_t> read;
  ASSERT_TRUE(ReadWholeFile(path, 1000, &read, &error)) << error;
  EXPECT_EQ(read, second);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string(), "asset.bin");
  }
  EXPECT_EQ(entries, 1);
  ASSERT_TRUE(WriteFileAtomic(path, {}, &error)) << error;
  ASSERT_TRUE(ReadWholeFile(path, 0, &read, &error)) << error;
  EXPECT_TRUE(read.empty());
}

TEST(FormatsIo, FailedWriteNamesThePathAndChangesNothing) {
  formats_test::TempDir dir;
  std::string path = dir.File("missing-dir/asset.bin"), error;
  EXPECT_FALSE(WriteFileAtomic(path, std::vector<uint8_t>{1}, &error));
  EXPECT_THAT(error, StartsWith(path + ": cannot create"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(FormatsIo, ReadRefusesMissingAndOversizedFiles) {
  formats_test::TempDir dir;
  std::string path = dir.File("big.bin"), error;
  ASSERT_TRUE(WriteFileAtomic(path, std::vector<uint8_t>(70000, 7), &error)) << error;
  std::vector<uint8_t> read = {9};
  EXPECT_FALSE(ReadWholeFile(path, 69999, &read, &error));
  EXPECT_EQ(error, path + ": file is larger than 69999 bytes");
  EXPECT_EQ(read, std::vector<uint8_t>{9});
  ASSERT_TRUE(ReadWholeFile(path, 70000, &read, &error)) << error;
  EXPECT_EQ(read.size(), 70000u);
  EXPECT_FALSE(ReadWholeFile(dir.File("absent.bin"), 10, &read, &error));
  EXPECT_THAT(error, StartsWith(dir.File("absent.bin") + ": cannot open"));
}

TEST(FormatsIo, FileNameOfTakesTheLastComponentOfEitherSeparator) {
  EXPECT_EQ(FileNameOf("a/b/FTASCI10.RAW"), "FTASCI10.RAW");
  EXPECT_EQ(FileNameOf("Z:\\assets\\switchup.wav"), "switchup.wav");
  EXPECT_EQ(FileNameOf("plain.pbg"), "plain.pbg");
  EXPECT_EQ(FileNameOf("dir/"), "");
}

}  // namespace
