#pragma once
// Floating-point values as messages and log lines write them: the shortest digits that read back
// to the same value, in positional form with one decimal kept for whole numbers ("100000.0",
// "0.6", "-0.0"). Only magnitudes below 1e-4 or beyond the type's exact-integer range (2^53 for
// double, 2^24 for float) take the exponent form ("1e-05", "1e+16"). NaN is "nan", infinities
// "inf" and "-inf".

#include <string>

namespace corvane {

std::string decimalText(double value);
std::string decimalText(float value);

}  // namespace corvane
