/* fuzz_entry_test.cpp - a fuzz frame's timeline entry is the line nlohmann
 * writes of the same object: random entries, and keys and numbers at the
 * edges, against the document built the way the scenario reader sees it. */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "app/validate/fuzz.h"
#include "output/text.h"

namespace {

using nlohmann::json;

struct Both {
  gauge_validate::FuzzEntry entry;
  json document;
};

void Data(Both* both, const std::string& tag, const json& value) {
  both->entry.Data(tag, value.dump());
  both->document["data"][tag] = value;
}

TEST(FuzzEntry, IsTheLineNlohmannWritesOfTheSameObject) {
  std::mt19937_64 random(7);
  /* Keys whose escapes sort otherwise than their text ('"' before 'A', escaped as '\\') too. */
  const std::string tags[] = {"AB_C", "swAB", "__AT", "a\"q", "aAq", "a\\b", "0x00000001", "TASC", "apOn"};
  const double reals[] = {0.0, -0.0, 1.0, -123.45, 4.9e-324, 1e300, 0.1, 499.99, -500.0, 1e16, 123456789.25};
  for (int round = 0; round < 300; ++round) {
    Both both;
    const int frame = int(random() % 100000);
    both.document["frame"] = frame;
    for (const std::string& tag : tags) {
      switch (random() % 4) {
        case 0: Data(&both, tag, json{{"int", int32_t(random())}}); break;
        case 1: Data(&both, tag, json{{"real", reals[random() % std::size(reals)]}}); break;
        case 2: Data(&both, tag, json{{"real", "nan"}}); break;
        default: break;
      }
      if (random() % 5 == 0) {
        const char* how = random() % 2 ? "unanswered" : "other-type";
        both.entry.Answer(tag, how);
        both.document["answers"][tag] = how;
      }
    }
    if (random() % 3 == 0) {
      const double a = double(int(random() % 401) - 200) / 2.0;
      both.entry.Vehicle(json(a).dump(), "\"unset\"");
      both.document["vehicle"]["queryA"] = a;
      both.document["vehicle"]["queryB"] = "unset";
    }
    for (int i = int(random() % 4); i > 0; --i) {
      const std::string gauge = "g" + std::to_string(random() % 12);
      const int32_t x = int32_t(random() % 400), y = int32_t(random() % 300);
      both.entry.Click(gauge, x, y);
      both.document["clicks"].push_back({{"gauge", gauge}, {"x", x}, {"y", y}});
    }
    const std::string line = both.entry.Text(frame);
    ASSERT_EQ(line, gauge_output::DumpJson(both.document)) << "round " << round;
    ASSERT_EQ(json::parse(line), both.document) << line;
  }
}

TEST(FuzzEntry, AFrameWithoutChangesIsItsNumberAlone) {
  EXPECT_EQ(gauge_validate::FuzzEntry().Text(17), "{\"frame\":17}");
}

}  // namespace
