// The "silero-vad-256ms" adapter: the published Silero voice-activity graph behind the detector's
// 256 ms contract.
//
// The published graph steps 512 new samples at a time: "input" [1, 64 + 512] (the 64 samples before
// the step as context), "state" [2, 1, 128] (hidden, then cell) and, in the graph that serves both
// rates, the rate "sr" (16000) -> "output" [1, 1] (the speech probability) and "stateN". The
// detector feeds 4096 new samples at a time: "audio_input" [1, 64 + 4096], "hidden_state" and
// "cell_state" [1, 128] -> "vad_output" [1, 1], "new_hidden_state", "new_cell_state" [1, 128]. Each
// call runs the graph over the eight steps of the chunk, each with the 64 samples before it,
// threading the state, and reports the highest of the eight probabilities: a chunk that holds any
// speech counts as speech, so segment edges stay within one 32 ms step of the audio.

#include <algorithm>
#include <array>

#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

constexpr int64_t kContext = 64;
constexpr int64_t kStep = 512;
constexpr int64_t kSteps = 8;
constexpr int64_t kChunk = kSteps * kStep;
constexpr int64_t kWidth = 128;
constexpr int64_t kSampleRate = 16000;

class SileroVadAdapter final : public ModelAdapter {
 public:
  SileroVadAdapter(std::unique_ptr<Ort::Session> session, std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)) {
    const GraphCheck graph(*session_, bundleName_);
    graph.onlyInputs([](const std::string& name) { return name == "input" || name == "state" || name == "sr"; });
    graph.input("input", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, kContext + kStep});
    graph.input("state", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {2, -1, kWidth});
    // The graph for both rates takes the rate, a scalar or one value; the 16 kHz one may not.
    for (const auto& t : graphTensorInfo(*session_, true)) {
      if (t.name != "sr" || t.overridable) continue;
      const bool integer = t.isTensor && (t.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ||
                                          t.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
      if (!integer || t.dims.size() > 1 || (t.dims.size() == 1 && t.dims[0] > 1))
        graph.mismatch("the graph's input \"sr\" is " + shapeText(t.dims) + ", not an integer scalar");
      hasRate_ = true;
      rateElement_ = t.element;
      rateShape_ = t.dims.empty() ? std::vector<int64_t>{} : std::vector<int64_t>{1};
    }
    graph.output("output", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, 1});
    graph.output("stateN", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {2, -1, kWidth});
    declareFeature(description_, true, "audio_input", MultiArrayDataType::float32, {1, kContext + kChunk});
    declareFeature(description_, true, "hidden_state", MultiArrayDataType::float32, {1, kWidth});
    declareFeature(description_, true, "cell_state", MultiArrayDataType::float32, {1, kWidth});
    declareFeature(description_, false, "vad_output", MultiArrayDataType::float32, {1, 1});
    declareFeature(description_, false, "new_hidden_state", MultiArrayDataType::float32, {1, kWidth});
    declareFeature(description_, false, "new_cell_state", MultiArrayDataType::float32, {1, kWidth});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const std::vector<float> audio = inputs.at("audio_input").toFloatVector();
    std::array<float, 2 * kWidth> state{};
    const std::vector<float> hidden = inputs.at("hidden_state").toFloatVector();
    const std::vector<float> cell = inputs.at("cell_state").toFloatVector();
    std::copy(hidden.begin(), hidden.end(), state.begin());
    std::copy(cell.begin(), cell.end(), state.begin() + kWidth);

    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const std::array<int64_t, 2> inputShape = {1, kContext + kStep};
    const std::array<int64_t, 3> stateShape = {2, 1, kWidth};
    int64_t rate64 = kSampleRate;
    int32_t rate32 = kSampleRate;
    const char* names[] = {"input", "state", "sr"};
    const char* outputNames[] = {"output", "stateN"};
    float peak = 0.0f;
    std::array<float, kContext + kStep> window{};
    for (int64_t step = 0; step < kSteps; ++step) {
      std::copy_n(audio.begin() + step * kStep, kContext + kStep, window.begin());
      std::vector<Ort::Value> values;
      values.push_back(Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), inputShape.data(), 2));
      values.push_back(Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), stateShape.data(), 3));
      if (hasRate_) {
        values.push_back(rateElement_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
                             ? Ort::Value::CreateTensor<int64_t>(memory, &rate64, 1, rateShape_.data(), rateShape_.size())
                             : Ort::Value::CreateTensor<int32_t>(memory, &rate32, 1, rateShape_.data(), rateShape_.size()));
      }
      std::vector<Ort::Value> out = runSession(*session_, names, values.data(), values.size(), outputNames, 2, bundleName_);
      const auto probabilityShape = floatOutputShape(out[0], bundleName_, "output");
      const auto nextShape = floatOutputShape(out[1], bundleName_, "stateN");
      if (out[0].GetTensorTypeAndShapeInfo().GetElementCount() != 1 ||
          nextShape != std::vector<int64_t>(stateShape.begin(), stateShape.end()))
        throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": output came back as " + shapeText(probabilityShape) +
                                                    " and stateN as " + shapeText(nextShape));
      peak = std::max(peak, out[0].GetTensorData<float>()[0]);
      std::copy_n(out[1].GetTensorData<float>(), state.size(), state.begin());
    }

    MultiArray probability({1, 1}, MultiArrayDataType::float32);
    probability.data<float>()[0] = peak;
    MultiArray nextHidden({1, kWidth}, MultiArrayDataType::float32);
    MultiArray nextCell({1, kWidth}, MultiArrayDataType::float32);
    std::copy_n(state.begin(), kWidth, nextHidden.data<float>());
    std::copy_n(state.begin() + kWidth, kWidth, nextCell.data<float>());
    return {probability, nextHidden, nextCell};
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  bool hasRate_ = false;
  ONNXTensorElementDataType rateElement_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  std::vector<int64_t> rateShape_;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeSileroVadAdapter(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  return std::make_unique<SileroVadAdapter>(context.openGraph(), context.bundleName);
}

}  // namespace platform::nn::detail
