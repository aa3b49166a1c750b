// A published Qwen3 audio encoder behind our per-window contract: "mel_input" [1, 128, 100], one
// second of the log-mel spectrogram, -> "audio_features" [1, 13, d].
//
// The published graph takes a spectrogram of any length [1, 128, T] (its only input, whatever its
// name) and returns the projected audio embeddings [1, N, d] ("audio_features", else its first
// output): 13 per 100 frames. It was trained to attend over 8 s at once; called per second, as our
// callers do, each second's frames see that second only (bench/Qwen3PublishedBench.cpp measures
// what that changes).

#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

constexpr int64_t kBands = 128;
constexpr int64_t kWindowFrames = 100;
constexpr int64_t kWindowFeatures = 13;
constexpr int64_t kMaxWidth = int64_t{1} << 16;

class Qwen3AudioEncoder final : public ModelAdapter {
 public:
  Qwen3AudioEncoder(std::unique_ptr<Ort::Session> session, std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)) {
    const GraphCheck graph(*session_, bundleName_);
    for (const auto& t : graphTensorInfo(*session_, true))
      if (!t.overridable) {
        if (!inputName_.empty())
          graph.mismatch("the encoder takes \"" + inputName_ + "\" and \"" + t.name + "\"; this adapter feeds a spectrogram alone");
        inputName_ = t.name;
      }
    if (inputName_.empty()) graph.mismatch("the encoder takes no input");
    graph.input(inputName_, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, kBands, kWindowFrames});
    const auto outputs = graphTensorInfo(*session_, false);
    if (outputs.empty()) graph.mismatch("the encoder has no output");
    outputName_ = graph.hasOutput("audio_features") ? "audio_features" : outputs.front().name;
    width_ = graph.output(outputName_, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, -1}).dims[2];
    if (width_ < 1 || width_ > kMaxWidth) graph.mismatch("the width of \"" + outputName_ + "\" is not fixed");
    declareFeature(description_, true, "mel_input", MultiArrayDataType::float32, {1, kBands, kWindowFrames});
    declareFeature(description_, false, "audio_features", MultiArrayDataType::float32, {1, kWindowFeatures, width_});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    std::vector<float> mel = inputs.at("mel_input").toFloatVector();
    const std::vector<int64_t> shape = {1, kBands, kWindowFrames};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, mel.data(), mel.size(), shape.data(), shape.size());
    const char* in = inputName_.c_str();
    const char* out = outputName_.c_str();
    std::vector<Ort::Value> outputs = runSession(*session_, &in, &input, 1, &out, 1, bundleName_);
    const auto got = floatOutputShape(outputs[0], bundleName_, outputName_);
    if (got != std::vector<int64_t>{1, kWindowFeatures, width_})
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + outputName_ + " came back as " + shapeText(got) +
                                                  " for one second, not " + shapeText({1, kWindowFeatures, width_}));
    MultiArray features({1, kWindowFeatures, width_}, MultiArrayDataType::float32);
    const float* values = outputs[0].GetTensorData<float>();
    std::copy(values, values + features.count(), features.data<float>());
    return {features};
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  std::string inputName_;
  std::string outputName_;
  int64_t width_ = 0;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeQwen3AudioEncoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  return std::make_unique<Qwen3AudioEncoder>(context.openGraph(), context.bundleName);
}

}  // namespace platform::nn::detail
