// Positions and sizes that a page sends for a web view: read as two numbers, and turned into
// whole pixels without a conversion that has no defined result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <framework/command_args.hpp>

#include "gtk/child_views.hpp"

namespace {

using framework::gtk::clamp_to_pixels;

// The table shows that values are rounded to the nearest whole number, with halves rounded away
// from zero (20.5 gives 21 and -0.6 gives -1), and then kept inside the given bounds. Values past
// the int range and infinities land on a bound instead of being converted unchecked. NaN gives 0.
TEST(ViewGeometry, PixelsAreRoundedAndClampedWhateverTheDouble) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int expected;
  };
  const std::vector<Case> table = {
      {0.0, 0},       {20.5, 21},       {20.49, 20},     {-0.6, -1},     {-5.0, -5},
      {32767.4, 100}, {1e300, 100},     {-1e300, -100},  {2147483648.0, 100}, {-2147483649.0, -100},
      {kInf, 100},    {-kInf, -100},    {std::nan(""), 0}, {99.5, 100},   {-100.5, -100},
  };
  for (const auto& c : table) EXPECT_EQ(clamp_to_pixels(c.value, -100, 100), c.expected) << c.value;
  // 0 is the lower bound here, so -3.0 clamps up to 0 rather than keeping its sign.
  EXPECT_EQ(clamp_to_pixels(-3.0, 0, 32767), 0);
  // 2^32 is outside int range entirely, and it still clamps to the upper bound 32767.
  EXPECT_EQ(clamp_to_pixels(4294967296.0, 0, 32767), 32767);
}

// Builds a request for command "plugin:x|add" that carries only the given args. Every other field
// is empty, which is all number_pair_arg reads here.
framework::Request request_with(nlohmann::json args) {
  return framework::Request{"plugin:x|add", std::move(args), std::nullopt, nullptr, framework::Responder()};
}

// number_pair_arg accepts only a JSON array of exactly two numbers; integers are read as doubles
// (10 becomes 10.0). Every error starts with a prefix naming the key and the command. Too short
// and too long arrays give different messages. A missing key gets its own message after the same
// prefix.
TEST(ViewGeometry, APairMustHoldExactlyTwoNumbers) {
  const std::string prefix = "invalid args `position` for command `plugin:x|add`: ";
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  const std::vector<Case> table = {
      {{10}, "invalid length 1, expected a tuple of size 2"},
      {nlohmann::json::array(), "invalid length 0, expected a tuple of size 2"},
      {{1, 2, 3}, "invalid length 3, expected fewer elements in array"},
      {{1, "2"}, "invalid type: string \"2\", expected f64"},
      {{nullptr, 2}, "invalid type: null, expected f64"},
      {"1,2", "invalid type: string \"1,2\", expected a tuple of size 2"},
      {{{"x", 1}}, "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& c : table) {
    auto read = framework::args::number_pair_arg(request_with({{"position", c.value}}), "position");
    ASSERT_FALSE(read) << c.value;
    EXPECT_EQ(read.error().message, prefix + c.error) << c.value;
  }
  auto read = framework::args::number_pair_arg(request_with({{"position", {10, 20.5}}}), "position");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], 10.0);
  EXPECT_EQ((*read)[1], 20.5);
  auto missing = framework::args::number_pair_arg(request_with(nlohmann::json::object()), "position");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, prefix + "command plugin:x|add missing required key position");
}

}  // namespace
