/* fuzz_target.h - what every harness in tests/fuzz/ shares.
 *
 * A harness defines LLVMFuzzerTestOneInput, the entry point libFuzzer calls
 * with each generated input. The same source builds two ways: with clang and
 * -fsanitize=fuzzer as a fuzzer (the fuzz preset, `./dev fuzz`), and with the
 * project's own compilers as a replay program (replay_main.cpp) that feeds it
 * every file of its seed and regression directories, natively, under the
 * sanitizers and as a 32-bit Windows program under Wine.
 *
 * A harness reports a finding by calling FuzzFail, which prints what differed
 * and aborts, so libFuzzer saves the input and the replay program fails.
 */
#ifndef GAUGE_TESTS_FUZZ_TARGET_H
#define GAUGE_TESTS_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

[[noreturn]] inline void FuzzFail(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void FuzzCheck(bool holds, const std::string& what) {
  if (!holds) FuzzFail(what);
}

/* An error text must be one line that is not empty. */
inline void FuzzCheckOneLine(const std::string& error, const char* who) {
  FuzzCheck(!error.empty() && error.find('\n') == std::string::npos, std::string(who) + " error is not one line: " + error);
}

/* A small surface with guard words all around it and beside each row, for
 * checking that drawing with a parsed file never writes outside it. */
struct GuardedSurface {
  static constexpr uint32_t kWidth = 13, kHeight = 9, kPitch = 16, kGuard = 0xA5A5A5A5u;
  uint32_t words[kPitch * (kHeight + 2)];
  GuardedSurface() {
    for (uint32_t& word : words) word = kGuard;
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) pixels()[y * kPitch + x] = 0;
  }
  uint32_t* pixels() { return words + kPitch; }
  bool Intact() const {
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
      const bool inside = i >= kPitch && (i - kPitch) / kPitch < kHeight && (i - kPitch) % kPitch < kWidth;
      if (!inside && words[i] != kGuard) return false;
    }
    return true;
  }
};

#endif
