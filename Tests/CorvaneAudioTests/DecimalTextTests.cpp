#include "CorvaneAudio/Shared/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

using corvane::decimalText;

TEST(DecimalText, PositionalShortestDigitsWithOneDecimalForWholeNumbers) {
  const std::pair<double, const char*> doubles[] = {
      {100000.0, "100000.0"},   {1e15, "1000000000000000.0"}, {9007199254740991.0, "9007199254740991.0"},
      {0.0, "0.0"},             {-0.0, "-0.0"},               {0.6, "0.6"},
      {-2.5, "-2.5"},           {0.0001, "0.0001"},           {1.0000000000000002, "1.0000000000000002"},
      {44100.0, "44100.0"},     {1e-05, "1e-05"},             {9007199254740992.0, "9.007199254740992e+15"},
      {1e300, "1e+300"},        {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(decimalText(value), text) << text;

  const std::pair<float, const char*> floats[] = {
      {0.6f, "0.6"}, {100000.0f, "100000.0"}, {16777215.0f, "16777215.0"}, {16777216.0f, "1.6777216e+07"},
      {3e-5f, "3e-05"}};
  for (const auto& [value, text] : floats) EXPECT_EQ(decimalText(value), text) << text;
}

}  // namespace
