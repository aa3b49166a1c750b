#pragma once
// Arrays from numpy's files: .npy (one array) and .npz (a zip archive of .npy entries, stored or
// deflated, with or without zip64 records). Floating-point and integer element types of either
// byte order, C or Fortran order; values come back as doubles in row-major order. These files
// come with downloaded models: every size is checked against the bytes there are and against the
// limits below before anything is allocated.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nn {

struct NpyArray {
  std::vector<int64_t> shape;
  std::vector<double> values;  // row-major
};

struct NpzLimits {
  std::size_t maxEntries = 64;
  int64_t maxElements = int64_t{1} << 22;  // over all arrays of an archive (32 MiB as doubles)
};

class NpzError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws NpzError saying what is wrong.
NpyArray readNpy(std::string_view bytes, int64_t maxElements = int64_t{1} << 22);
// Entries by name without ".npy". Throws NpzError.
std::map<std::string, NpyArray> readNpz(std::string_view bytes, const NpzLimits& limits = {});

}  // namespace platform::nn
