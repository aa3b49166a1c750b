#include "Platform/NeuralAdapters/OnnxTensors.hpp"

#include <cstring>
#include <stdexcept>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn::detail {

int64_t tensorElementCount(const onnx::TensorProto& t, const std::string& what, int64_t limit) {
  int64_t count = 1;
  for (int64_t d : t.dims()) {
    if (d < 0 || (d > 0 && count > limit / d)) throw std::runtime_error(what + " is too large");
    count *= d;
  }
  return count;
}

std::vector<float> tensorFloats(const onnx::TensorProto& t, const std::string& what, int64_t limit) {
  const auto fail = [&](const std::string& why) { return std::runtime_error(what + " " + why); };
  if (t.data_location() == onnx::TensorProto_DataLocation_EXTERNAL) throw fail("is stored outside the graph file");
  const int64_t count = tensorElementCount(t, what, limit);
  const std::string& raw = t.raw_data();
  const auto type = t.data_type();
  const std::size_t width = type == onnx::TensorProto_DataType_FLOAT     ? 4
                            : type == onnx::TensorProto_DataType_FLOAT16 ? 2
                            : type == onnx::TensorProto_DataType_DOUBLE  ? 8
                                                                         : 0;
  if (width == 0) throw fail("is not floating point");
  const int64_t typed = type == onnx::TensorProto_DataType_FLOAT     ? t.float_data_size()
                        : type == onnx::TensorProto_DataType_FLOAT16 ? t.int32_data_size()
                                                                     : t.double_data_size();
  if (raw.empty() ? typed != count : raw.size() != static_cast<std::size_t>(count) * width)
    throw fail("holds the wrong number of values");
  std::vector<float> out(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const char* p = raw.empty() ? nullptr : raw.data() + i * static_cast<int64_t>(width);
    if (type == onnx::TensorProto_DataType_FLOAT) {
      if (raw.empty()) {
        out[i] = t.float_data(static_cast<int>(i));
      } else {
        std::memcpy(&out[i], p, 4);
      }
    } else if (type == onnx::TensorProto_DataType_FLOAT16) {
      std::uint16_t bits = raw.empty() ? static_cast<std::uint16_t>(t.int32_data(static_cast<int>(i))) : 0;
      if (!raw.empty()) std::memcpy(&bits, p, 2);
      Float16 h;
      std::memcpy(&h, &bits, 2);
      out[i] = static_cast<float>(h);
    } else {
      double v = raw.empty() ? t.double_data(static_cast<int>(i)) : 0.0;
      if (!raw.empty()) std::memcpy(&v, p, 8);
      out[i] = static_cast<float>(v);
    }
  }
  return out;
}

}  // namespace platform::nn::detail
