// The two adapters that let a published NeMo CTC export stand in for the vocabulary spotter's
// model pair, whose contract is:
//   MelSpectrogram: "audio" [1, 240000] (zeros after the audio), "audio_length" int32 [1] ->
//     "melspectrogram_features" [1, bands, frames], "mel_length" int32 [1]
//   AudioEncoder: "melspectrogram_features", "mel_length", "input_1" float16 [1, 1, 1, 1] ->
//     "ctc_head_raw_output" [1, T, classes] (logits or log-probabilities; the spotter normalises)
//
// - "nemo-log-mel": NeMo's log-mel (the exports have none) normalised band by band over the valid
//   frames, as the models were trained; the frames after them are 0. Bands from the export's
//   feature-extractor configuration (the descriptor's "graph"), or the option "melBands" where the
//   export ships none.
// - "ctc-encoder" (options "melBands", "classes", "layout"): the export's encoder and CTC head. Its
//   graph names are not fixed across exporters, so it is bound by position and checked at load:
//   the first input takes the features, band-major [B, bands, T] or frame-major [B, T, bands] (as
//   the graph's fixed band axis says, else as "layout": "bands-frames" or "frames-bands"), the
//   second, where there is one, the valid frames, as a length [B] or as a mask [B, T] of ones;
//   the first output gives [B, T', classes]. "input_1" is accepted and unused: the exports have
//   no such input.

#include <algorithm>
#include <mutex>

#include "Platform/AudioFeatures/NeMoMelSpectrogram.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralAdapters/NeMoFeatureConfig.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

constexpr int64_t kWindowSamples = 240000;
constexpr int64_t kHop = features::NeMoMelSpectrogram::hopLength;
// computeFlat's frame count for the window.
constexpr int64_t kWindowFrames = (kWindowSamples + features::NeMoMelSpectrogram::nFFT -
                                   features::NeMoMelSpectrogram::winLength) / kHop + 1;

int64_t firstInteger(const MultiArray& array) { return array.count() > 0 ? static_cast<int64_t>(array.at(0)) : 0; }

class NeMoLogMel final : public ModelAdapter {
 public:
  explicit NeMoLogMel(int64_t bands) : mel_(static_cast<int>(bands)), bands_(bands) {
    declareFeature(description_, true, "audio", MultiArrayDataType::float32, {1, kWindowSamples});
    declareFeature(description_, true, "audio_length", MultiArrayDataType::int32, {1});
    declareFeature(description_, false, "melspectrogram_features", MultiArrayDataType::float32,
                   {1, bands, kWindowFrames});
    declareFeature(description_, false, "mel_length", MultiArrayDataType::int32, {1});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    std::vector<float> audio = inputs.at("audio").toFloatVector();
    const int64_t length = std::clamp<int64_t>(firstInteger(inputs.at("audio_length")), 0, kWindowSamples);
    // The audio alone: what follows it is zeros, pre-emphasis included.
    audio.resize(static_cast<std::size_t>(length));
    features::NeMoMelSpectrogram::FlatResult flat;
    {
      std::lock_guard lock(mutex_);
      flat = mel_.computeFlat(audio);
    }
    const int64_t valid = length / kHop;
    features::NeMoMelSpectrogram::normalizePerFeature(flat.mel, static_cast<int>(bands_), flat.numFrames,
                                                      static_cast<int>(valid));
    MultiArray out({1, bands_, kWindowFrames}, MultiArrayDataType::float32);
    float* data = out.data<float>();
    std::fill(data, data + out.count(), 0.0f);
    const int64_t kept = std::min<int64_t>(flat.numFrames, kWindowFrames);
    for (int64_t b = 0; b < bands_; ++b)
      std::copy_n(flat.mel.begin() + b * flat.numFrames, kept, data + b * kWindowFrames);
    MultiArray frames({1}, MultiArrayDataType::int32);
    // Audio shorter than a hop still has the frame that holds it.
    frames.set(0, static_cast<double>(length > 0 ? std::max<int64_t>(valid, 1) : 0));
    return {out, frames};
  }

 private:
  mutable std::mutex mutex_;  // the front end's scratch
  mutable features::NeMoMelSpectrogram mel_;
  int64_t bands_;
  ModelDescription description_;
};

enum class Layout { bandsFrames, framesBands };

class CtcEncoder final : public ModelAdapter {
 public:
  CtcEncoder(std::unique_ptr<Ort::Session> session, const AdapterContext& context)
      : session_(std::move(session)), bundleName_(context.bundleName) {
    bands_ = context.integerOption("melBands", std::nullopt, 1, features::NeMoMelSpectrogram::maxMels);
    classes_ = context.integerOption("classes", std::nullopt, 2, int64_t{1} << 20);
    const std::string layout = context.textOption("layout", "bands-frames");
    if (layout != "bands-frames" && layout != "frames-bands")
      context.fail(ModelErrc::kBadDescriptor, "the adapter's \"layout\" must be \"bands-frames\" or \"frames-bands\"");
    layout_ = layout == "bands-frames" ? Layout::bandsFrames : Layout::framesBands;
    bindGraph();
    declareFeature(description_, true, "melspectrogram_features", MultiArrayDataType::float32,
                   {1, bands_, kWindowFrames});
    declareFeature(description_, true, "mel_length", MultiArrayDataType::int32, {1});
    declareFeature(description_, true, "input_1", MultiArrayDataType::float16, {1, 1, 1, 1});
    description_.inputDescriptionsByName.at("input_1").isOptional = true;
    declareFeature(description_, false, "ctc_head_raw_output", MultiArrayDataType::float32, {});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const std::vector<float> features = inputs.at("melspectrogram_features").toFloatVector();  // [1, bands, T]
    const int64_t frames = kWindowFrames;
    const int64_t valid = std::clamp<int64_t>(firstInteger(inputs.at("mel_length")), 0, frames);
    std::vector<float> fed;
    std::vector<int64_t> featureShape;
    if (layout_ == Layout::bandsFrames) {
      fed = features;
      featureShape = {1, bands_, frames};
    } else {
      fed.resize(features.size());
      for (int64_t b = 0; b < bands_; ++b)
        for (int64_t t = 0; t < frames; ++t) fed[t * bands_ + b] = features[b * frames + t];
      featureShape = {1, frames, bands_};
    }

    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::vector<Ort::Value> values;
    values.push_back(Ort::Value::CreateTensor<float>(memory, fed.data(), fed.size(), featureShape.data(), 3));
    // The valid frames: one length, or a mask of ones over them (graphs without either get none).
    const int64_t count = maskRank_ ? frames : 1;
    std::vector<int64_t> wide(static_cast<std::size_t>(count));
    std::vector<int32_t> narrow(static_cast<std::size_t>(count));
    std::unique_ptr<bool[]> flags(new bool[static_cast<std::size_t>(count)]);
    const std::vector<int64_t> lengthShape = maskRank_ ? std::vector<int64_t>{1, frames} : std::vector<int64_t>{1};
    if (!lengthName_.empty()) {
      for (int64_t i = 0; i < count; ++i) {
        const int64_t v = maskRank_ ? (i < valid ? 1 : 0) : valid;
        wide[i] = v;
        narrow[i] = static_cast<int32_t>(v);
        flags[i] = v != 0;
      }
      switch (lengthElement_) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
          values.push_back(Ort::Value::CreateTensor<int32_t>(memory, narrow.data(), narrow.size(), lengthShape.data(),
                                                             lengthShape.size()));
          break;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
          values.push_back(Ort::Value::CreateTensor<bool>(memory, flags.get(), static_cast<std::size_t>(count),
                                                          lengthShape.data(), lengthShape.size()));
          break;
        default:
          values.push_back(
              Ort::Value::CreateTensor<int64_t>(memory, wide.data(), wide.size(), lengthShape.data(), lengthShape.size()));
      }
    }
    const char* inputNames[] = {featuresName_.c_str(), lengthName_.c_str()};
    const char* outputName = outputName_.c_str();
    std::vector<Ort::Value> out =
        runSession(*session_, inputNames, values.data(), values.size(), &outputName, 1, bundleName_);
    const auto shape = floatOutputShape(out[0], bundleName_, outputName_);
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] != classes_)
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + outputName_ + " came back as " + shapeText(shape) +
                                                  ", not [1, T, " + std::to_string(classes_) + "]");
    MultiArray logits(shape, MultiArrayDataType::float32);
    std::copy_n(out[0].GetTensorData<float>(), logits.count(), logits.data<float>());
    return {logits};
  }

 private:
  void bindGraph() {
    const GraphCheck graph(*session_, bundleName_);
    std::vector<GraphTensorInfo> inputs;
    for (auto& t : graphTensorInfo(*session_, true))
      if (!t.overridable) inputs.push_back(std::move(t));
    if (inputs.empty() || inputs.size() > 2) {
      std::string names;
      for (const auto& t : inputs) names += (names.empty() ? "\"" : ", \"") + t.name + "\"";
      graph.mismatch("a CTC encoder takes the features and their length, but the graph's inputs are " +
                     (names.empty() ? std::string("none") : names));
    }
    const GraphTensorInfo& features = inputs[0];
    featuresName_ = features.name;
    if (!features.isTensor || features.element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || features.dims.size() != 3)
      graph.mismatch("the graph's first input \"" + featuresName_ + "\" is not float [B, bands, T] or [B, T, bands]");
    const int64_t first = features.dims[1];
    const int64_t second = features.dims[2];
    if (first == bands_ && second != bands_) layout_ = Layout::bandsFrames;
    else if (second == bands_ && first != bands_) layout_ = Layout::framesBands;
    else if ((first >= 0 && first != bands_) || (second >= 0 && second != bands_))
      graph.mismatch("the graph's features input \"" + featuresName_ + "\" is " + shapeText(features.dims) +
                     ": no axis of the front end's " + std::to_string(bands_) + " bands");
    if (features.dims[0] > 1) graph.mismatch("the graph's features input \"" + featuresName_ + "\" is not one batch");

    if (inputs.size() == 1) return bindOutput(graph);  // no length: the padding goes in as the front end's zeros
    const GraphTensorInfo& length = inputs[1];
    lengthName_ = length.name;
    lengthElement_ = length.element;
    const bool integer = length.isTensor && (length.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ||
                                             length.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
    const bool flag = length.isTensor && length.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    maskRank_ = length.dims.size() == 2;
    if (!(integer && length.dims.size() == 1) && !((integer || flag) && maskRank_))
      graph.mismatch("the graph's second input \"" + lengthName_ + "\" is neither a length [B] nor a mask [B, T]");
    bindOutput(graph);
  }

  void bindOutput(const GraphCheck& graph) {
    const auto outputs = graphTensorInfo(*session_, false);
    if (outputs.empty()) graph.mismatch("the graph has no output");
    const GraphTensorInfo& logits = outputs.front();
    outputName_ = logits.name;
    if (!logits.isTensor || logits.element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || logits.dims.size() != 3 ||
        (logits.dims[2] >= 0 && logits.dims[2] != classes_))
      graph.mismatch("the graph's first output \"" + outputName_ + "\" is not float [B, T, " + std::to_string(classes_) +
                     "]");
  }

  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  int64_t bands_ = 0;
  int64_t classes_ = 0;
  Layout layout_ = Layout::bandsFrames;
  std::string featuresName_;
  std::string lengthName_;
  ONNXTensorElementDataType lengthElement_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  bool maskRank_ = false;
  std::string outputName_;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeNeMoLogMel(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  if (context.graphFileName.empty())
    return std::make_unique<NeMoLogMel>(
        context.integerOption("melBands", std::nullopt, 1, features::NeMoMelSpectrogram::maxMels));
  // A configuration is a few hundred bytes; a large file is not one.
  constexpr std::uintmax_t kMaxBytes = 1u << 20;
  return std::make_unique<NeMoLogMel>(nemoMelBands(context.readGraph(kMaxBytes), context.bundleName));
}

std::unique_ptr<const ModelAdapter> makeCtcEncoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  return std::make_unique<CtcEncoder>(context.openGraph(), context);
}

}  // namespace platform::nn::detail
