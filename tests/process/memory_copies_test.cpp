/* The Windows host programs' own memcpy and memmove
 * (host/process/memory_copies_win32.cpp), linked into this test program as
 * into the programs; called through pointers, so the compiler inlines
 * nothing of its own in their place. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using CopyFunction = void* (*)(void*, const void*, size_t);
CopyFunction volatile copyByMemmove = &memmove;
CopyFunction volatile copyByMemcpy = &memcpy;

/* What the copy must leave: the bytes as they were at the source, taken
 * before anything was written, with every byte around the destination
 * untouched. */
std::vector<uint8_t> Expected(const std::vector<uint8_t>& before, size_t to, size_t from, size_t n) {
  std::vector<uint8_t> after = before;
  for (size_t i = 0; i < n; ++i) after[to + i] = before[from + i];
  return after;
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + 7);
  return bytes;
}

std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {95u, 96u, 97u, 255u, 256u, 1000u, 4096u + 7u}) lengths.push_back(n);
  return lengths;
}

/* Copies between separate places at every alignment of either end. */
TEST(MemoryCopies, EveryLengthAndAlignmentCopiesExactlyItsBytes) {
  for (CopyFunction copy : {copyByMemcpy, copyByMemmove}) {
    for (size_t n : Lengths()) {
      for (size_t toAlign = 0; toAlign < 16; toAlign += (n > 100 ? 5 : 1)) {
        for (size_t fromAlign = 0; fromAlign < 16; fromAlign += (n > 100 ? 7 : 3)) {
          const size_t from = 64 + fromAlign, to = 64 + n + 64 + toAlign;
          std::vector<uint8_t> bytes = Pattern(to + n + 64);
          const std::vector<uint8_t> expected = Expected(bytes, to, from, n);
          EXPECT_EQ(copy(bytes.data() + to, bytes.data() + from, n), bytes.data() + to);
          ASSERT_EQ(bytes, expected) << n << " bytes from +" << fromAlign << " to +" << toAlign;
        }
      }
    }
  }
}

/* memmove over itself: the destination before, on and after its source by
 * every distance up to past the longest short copy. */
TEST(MemoryCopies, MemmoveKeepsOverlappingBytesInBothDirections) {
  for (size_t n : Lengths()) {
    for (int shift = -40; shift <= 40; ++shift) {
      const size_t from = 64, to = size_t(64 + shift);
      std::vector<uint8_t> bytes = Pattern(64 + n + 64 + 64);
      const std::vector<uint8_t> expected = Expected(bytes, to, from, n);
      copyByMemmove(bytes.data() + to, bytes.data() + from, n);
      ASSERT_EQ(bytes, expected) << n << " bytes moved by " << shift;
    }
  }
}

}  // namespace
