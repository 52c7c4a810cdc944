/* file_image_test.cpp - the loader's file reader keeps a window of the file
 * and serves its small reads from it: whatever the offsets, it must answer
 * exactly as the whole file in memory does, at the file's end too. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "formats/formats_io.h"
#include "loader/binary_image.h"

namespace {

using gauge_loader::FileImage;
using gauge_loader::MemoryImage;

struct ScratchFile {
  explicit ScratchFile(const std::vector<uint8_t>& bytes) {
    path = (std::filesystem::temp_directory_path() /
            ("file_image_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" + std::to_string(bytes.size())))
               .string();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out != nullptr) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  std::string path;
};

/* Reads near and across the window's edges, at and past the end, longer
 * than half a window, and at random, in an order that moves the window
 * back and forth: each answer (found or not, and the bytes) as memory's. */
TEST(FileImage, AnswersEveryReadAsTheWholeFileInMemory) {
  constexpr size_t kWindow = FileImage::kWindowBytes;
  for (size_t fileSize : {size_t(0), size_t(1), size_t(4095), size_t(kWindow), size_t(3 * kWindow + 777)}) {
    std::vector<uint8_t> bytes(fileSize);
    std::mt19937 random(unsigned(fileSize + 1));
    for (uint8_t& b : bytes) b = uint8_t(random());
    ScratchFile file(bytes);
    gauge_formats::InputFile input;
    std::string error;
    ASSERT_TRUE(input.Open(file.path, &error)) << error;
    const FileImage image(input);
    const MemoryImage memory(bytes);
    ASSERT_EQ(image.size(), fileSize);

    std::vector<std::pair<uint64_t, size_t>> reads;
    for (uint64_t edge : {uint64_t(0), uint64_t(4096), uint64_t(kWindow), uint64_t(kWindow + 4096), uint64_t(2 * kWindow),
                          uint64_t(fileSize)}) {
      for (int64_t delta : {-17, -1, 0, 1, 9}) {
        if (int64_t(edge) + delta < 0) continue;
        for (size_t count : {size_t(0), size_t(1), size_t(4), size_t(64), size_t(kWindow / 2), size_t(kWindow / 2 + 1),
                             size_t(kWindow + 5)})
          reads.push_back({uint64_t(int64_t(edge) + delta), count});
      }
    }
    for (int i = 0; i < 3000; ++i)
      reads.push_back({random() % (fileSize + 100), size_t(random() % 300)});
    reads.push_back({UINT64_MAX - 3, 8});
    std::shuffle(reads.begin(), reads.end(), random);
    /* Each of these ends one byte past the window the read before it left. */
    const std::vector<std::pair<uint64_t, size_t>> pastTheWindow = {
        {0, 1}, {kWindow - 3, 4}, {0, 1}, {kWindow - 1, 2}, {4096 + 5, 1}, {4096 + kWindow - 1, 2}};
    reads.insert(reads.begin(), pastTheWindow.begin(), pastTheWindow.end());

    for (const auto& [offset, count] : reads) {
      std::vector<uint8_t> fromFile(count, 0xEE), fromMemory(count, 0xEE);
      const bool fileFound = image.ReadAt(offset, fromFile.data(), count);
      const bool memoryFound = memory.ReadAt(offset, fromMemory.data(), count);
      ASSERT_EQ(fileFound, memoryFound) << "size " << fileSize << ", " << count << " bytes at " << offset;
      if (memoryFound) {
        ASSERT_EQ(fromFile, fromMemory) << "size " << fileSize << ", " << count << " bytes at " << offset;
      }
    }
  }
}

}  // namespace
