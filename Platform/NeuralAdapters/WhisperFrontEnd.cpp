// The two Whisper front-end adapters: the log-mel the published exports lack, and the encoder with
// its output turned into our layout.

#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"
#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"
#include "Platform/NeuralAdapters/WhisperAdapters.hpp"
#include "Platform/NeuralAdapters/WhisperFeatureConfig.hpp"

namespace platform::nn::detail {
namespace {

class WhisperLogMel final : public ModelAdapter {
 public:
  explicit WhisperLogMel(int64_t melBands) : mel_(features::MelOptions::whisper(static_cast<int>(melBands))) {
    declareFeature(description_, true, "audio", MultiArrayDataType::float32, {kWhisperWindowSamples});
    declareFeature(description_, false, "melspectrogram_features", MultiArrayDataType::float32,
                   {1, melBands, 1, kWhisperMelFrames});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& audio = inputs.at("audio");
    std::vector<float> copy;
    std::span<const float> samples;
    if (audio.dataType() == MultiArrayDataType::float32 && audio.isContiguous()) {
      samples = std::span<const float>(audio.data<float>(), static_cast<std::size_t>(audio.count()));
    } else {
      copy = audio.toFloatVector();
      samples = copy;
    }
    MultiArray out({1, mel_.nMels(), 1, kWhisperMelFrames}, MultiArrayDataType::float32);
    mel_.compute(samples, std::span<float>(out.data<float>(), static_cast<std::size_t>(out.count())));
    return {out};
  }

 private:
  features::WhisperMelSpectrogram mel_;
  ModelDescription description_;
};

class WhisperEncoder final : public ModelAdapter {
 public:
  WhisperEncoder(std::unique_ptr<Ort::Session> session, int64_t melBands, std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)), melBands_(melBands) {
    const GraphCheck graph(*session_, bundleName_);
    graph.onlyInputs([](const std::string& name) { return name == "input_features"; });
    graph.input("input_features", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, melBands, kWhisperMelFrames});
    width_ = graph.output("last_hidden_state", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, kWhisperEncoderFrames, -1}).dims[2];
    if (width_ < 1 || width_ > (int64_t{1} << 16)) graph.mismatch("the width of \"last_hidden_state\" is not fixed");
    declareFeature(description_, true, "melspectrogram_features", MultiArrayDataType::float32,
                   {1, melBands, 1, kWhisperMelFrames});
    declareFeature(description_, false, "encoder_output_embeds", MultiArrayDataType::float32,
                   {1, width_, 1, kWhisperEncoderFrames});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    std::vector<float> features = inputs.at("melspectrogram_features").toFloatVector();  // [1, n, 1, 3000] = [1, n, 3000]
    const std::vector<int64_t> shape = {1, melBands_, kWhisperMelFrames};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), shape.data(), shape.size());
    const char* inputName = "input_features";
    const char* outputName = "last_hidden_state";
    std::vector<Ort::Value> outputs = runSession(*session_, &inputName, &input, 1, &outputName, 1, bundleName_);
    const auto got = floatOutputShape(outputs.at(0), bundleName_, "last_hidden_state");
    if (got != std::vector<int64_t>{1, kWhisperEncoderFrames, width_})
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": last_hidden_state came back as " + shapeText(got));
    // [1, 1500, d] read as [1, d, 1, 1500]: channel c of frame f sits at f d + c.
    MultiArray out({1, width_, 1, kWhisperEncoderFrames}, MultiArrayDataType::float32);
    const std::vector<int64_t> outShape = out.shape();
    const std::vector<int64_t> from = {kWhisperEncoderFrames * width_, 1, 0, width_};
    copyElements(outputs[0].GetTensorData<float>(), ElementKind::float32, from, out.dataPointer(), ElementKind::float32,
                 out.strides(), outShape);
    return {out};
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  int64_t melBands_;
  int64_t width_ = 0;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeWhisperLogMel(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  // A configuration is a few hundred bytes; a large file is not one.
  constexpr std::uintmax_t kMaxBytes = 1u << 20;
  return std::make_unique<WhisperLogMel>(whisperMelBands(context.readGraph(kMaxBytes), context.bundleName));
}

std::unique_ptr<const ModelAdapter> makeWhisperEncoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  const int64_t melBands = context.integerOption("melBands", std::nullopt, 1, features::WhisperMelSpectrogram::maxMels);
  return std::make_unique<WhisperEncoder>(context.openGraph(), melBands, context.bundleName);
}

}  // namespace platform::nn::detail
