// Mutated and truncated documents never crash the reader; they are read or refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sjson/value.hpp"

namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> documents{
      R"({"apps":[{"id":"lumaro","display_name":"Lumaro","description":"d","coming_soon":false,"early_access":true,"detection":{"macos":"Tervalune Lumaro"}}]})",
      "{\n  \"apps\": [],\n  \"app_order\": [\n    \"a\\u00e9\",\n    \"\\ud83d\\ude00\"\n  ]\n}",
      R"([1,-2,3.5e10,true,false,null,"x\"y",[[[]]],{"a":{"b":{}}}])",
  };
  return documents;
}

// Makes one to four random edits to a copy of the text. Each edit picks a position, then
// overwrites that byte with any value, deletes it, inserts a JSON punctuation character, or cuts
// the string there. The loop stops once the text is empty, because random() % text.size() would
// then divide by zero.
std::string mutate(std::string text, std::mt19937& random) {
  std::uniform_int_distribution<int> action(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const int changes = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < changes && !text.empty(); ++i) {
    const std::size_t at = random() % text.size();
    switch (action(random)) {
      case 0: text[at] = static_cast<char>(byte(random)); break;
      case 1: text.erase(at, 1); break;
      // The literal holds eleven characters plus its terminating NUL, so index 11 inserts a zero
      // byte; % 12 is what lets that index come up.
      case 2: text.insert(at, 1, "{}[]\",:\\0e-"[random() % 12]); break;
      // Cutting at position 0 empties the text, which ends the loop early.
      default: text.resize(at); break;
    }
  }
  return text;
}

TEST(SjsonRobustness, MutatedDocumentsAreReadOrRefused) {
  // A fixed seed makes every run produce the same sequence of mutated documents, so a failure can
  // be replayed.
  std::mt19937 random(20240611);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    // The seeds are used in turn: rounds 0, 1 and 2 take the first, second and third, and round 3
    // takes the first again.
    const std::string& seed = seeds()[static_cast<std::size_t>(round) % seeds().size()];
    const std::string text = mutate(seed, random);
    auto value = sjson::parse_value(text);
    if (!value.has_value()) {
      ++refused;
      const sjson::Error& error = value.error();
      EXPECT_GE(error.line, 1u) << text;
      EXPECT_FALSE(error.description.empty());
    } else {
      // What is accepted writes back to something that reads the same.
      auto again = sjson::parse_value(sjson::to_compact(*value).value());
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(*again, *value);
    }
  }
  // Checks that the mutations are not too gentle: if nothing were ever refused, the refusal branch
  // would never run.
  EXPECT_GT(refused, 0);
}

TEST(SjsonRobustness, EveryTruncationIsRefused) {
  for (const std::string& seed : seeds()) {
    // Every proper prefix, from empty up to one byte short, must be refused. This holds because
    // each seed is an object or array whose closing bracket is its last byte.
    for (std::size_t length = 0; length < seed.size(); ++length) {
      auto value = sjson::parse_value(seed.substr(0, length));
      EXPECT_FALSE(value.has_value()) << seed.substr(0, length);
    }
    // The whole seed must still be read, so the refusals above come from the cutting alone.
    EXPECT_TRUE(sjson::parse_value(seed).has_value());
  }
}

}  // namespace
