// A published Qwen3 text decoder behind our stateful decoder contract.
//
// Our callers feed S positions per call: "hidden_states" [1, S, d] (the input embeddings),
// "position_cos" / "position_sin" [1, S, 128] (their rotary rows) and an additive
// "attention_mask" [1, 1, S, E], E the positions held once the call is done, with a state made
// fresh per transcription. They read "logits" [1, 1, V], the scores of the token after the last
// position. The prompt comes in one call, then one position per call.
//
// The published graph takes "inputs_embeds" [1, S, d], "position_ids" [1, S] and its key-value
// cache, and returns "logits" [1, S, V] and the cache grown by S. It applies the rotary embedding
// itself from the ids and attends causally to every earlier position, so the rotary rows are not
// read and the mask may hide none of those. The cache comes one of two ways:
//   per layer  "past_key_values_<i>_key" / "_value" [1, H, L, hd] -> "present_key_values_<i>_..."
//   packed     "past_kv" [2 N, 1, H, L, hd] -> "present_kv"
// and anything else is refused at load, naming what differs.
//
// The state is the cache. A call continues at E - S: after the positions held, or earlier to
// start again from there (a fresh prompt on a used state starts at 0); a gap is refused.

#include <algorithm>

#include "Platform/NeuralAdapters/KeyValueCache.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

// The exported decoder's cache holds 512 positions: prompt and answer together.
constexpr int64_t kPositions = 512;
constexpr int64_t kRotaryWidth = 128;
constexpr int64_t kMaxLayers = 1024;
constexpr int64_t kMaxWidth = int64_t{1} << 16;
constexpr int64_t kMaxVocabulary = int64_t{1} << 20;
// The longest cache a sequence may take: 2 GiB of floats.
constexpr int64_t kMaxCacheValues = int64_t{1} << 29;

std::string layerName(const char* prefix, int64_t layer, const char* part) {
  return std::string(prefix) + std::to_string(layer) + "_" + part;
}

struct DecoderState final : AdapterState {
  explicit DecoderState(const CacheLayout& layout) : cache(layout) {}
  KeyValueCache cache;
};

class Qwen3Decoder final : public ModelAdapter {
 public:
  Qwen3Decoder(std::unique_ptr<Ort::Session> session, std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)) {
    const GraphCheck graph(*session_, bundleName_);
    if (graph.hasInput("past_key_values_0_key")) {
      const int64_t layers =
          countLayers(graph, [](int64_t i) { return layerName("past_key_values_", i, "key"); }, kMaxLayers);
      std::vector<CacheTensor> tensors;
      for (int64_t i = 0; i < layers; ++i)
        for (const char* part : {"key", "value"})
          tensors.push_back({layerName("past_key_values_", i, part), layerName("present_key_values_", i, part)});
      layout_ = CacheLayout::fromGraph(graph, std::move(tensors), 4, 2, 0);
    } else if (graph.hasInput("past_kv")) {
      layout_ = CacheLayout::fromGraph(graph, {{"past_kv", "present_kv"}}, 5, 3, 1);
    } else {
      graph.mismatch("the decoder passes its key-value cache in neither known form: it has no input "
                     "\"past_key_values_0_key\" (a key and a value per layer) and no \"past_kv\" (every layer in one)");
    }
    if (layout_.valuesPerPosition() * kPositions > kMaxCacheValues) graph.mismatch("the decoder is too large for its cache");

    width_ = graph.input("inputs_embeds", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, -1}).dims[2];
    if (width_ < 1 || width_ > kMaxWidth) graph.mismatch("the width of \"inputs_embeds\" is not fixed");
    idsAreInt64_ = graph.input("position_ids", {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32},
                               {-1, -1}).element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    graph.onlyInputs([&](const std::string& name) {
      return name == "inputs_embeds" || name == "position_ids" || layout_.isPast(name);
    });
    vocabulary_ = graph.output("logits", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, -1}).dims[2];
    if (vocabulary_ < 1 || vocabulary_ > kMaxVocabulary) graph.mismatch("the vocabulary size of \"logits\" is not fixed");

    const SizeRange one{1, 1};
    const SizeRange positions{1, kPositions};
    declareFeature(description_, true, "hidden_states", MultiArrayDataType::float32, {1, 1, width_},
                   {one, positions, {width_, width_}});
    for (const char* rotary : {"position_cos", "position_sin"})
      declareFeature(description_, true, rotary, MultiArrayDataType::float32, {1, 1, kRotaryWidth},
                     {one, positions, {kRotaryWidth, kRotaryWidth}});
    declareFeature(description_, true, "attention_mask", MultiArrayDataType::float32, {1, 1, 1, 1},
                   {one, one, positions, positions});
    declareFeature(description_, false, "logits", MultiArrayDataType::float32, {1, 1, vocabulary_});
  }

  const ModelDescription& description() const override { return description_; }

  std::unique_ptr<AdapterState> makeState() const override { return std::make_unique<DecoderState>(layout_); }

  std::vector<MultiArray> predict(const Arrays&) const override {
    throw ModelError(ModelErrc::kMissingInput, bundleName_ + ": the decoder keeps its cache in a state from makeState()");
  }

  std::vector<MultiArray> predict(const Arrays& inputs, AdapterState& adapterState) const override {
    KeyValueCache& cache = static_cast<DecoderState&>(adapterState).cache;
    const MultiArray& hidden = inputs.at("hidden_states");
    const MultiArray& mask = inputs.at("attention_mask");
    const int64_t count = hidden.shape()[1];
    const int64_t end = mask.shape()[3];
    for (const char* name : {"position_cos", "position_sin"})
      if (inputs.at(name).shape()[1] != count) fail(std::string(name) + " does not have a row per position");
    if (mask.shape()[2] != count) fail("attention_mask does not have a row per position");
    if (end < count) fail("attention_mask ends at " + std::to_string(end) + ", before the " + std::to_string(count) +
                          " positions fed");
    const int64_t start = end - count;
    for (int64_t i = 0; i < count; ++i)
      if (const auto hiddenAt = firstHiddenPosition(mask, i * end, start + i))
        fail("attention_mask hides position " + std::to_string(*hiddenAt) + " from position " + std::to_string(start + i) +
             ", which this decoder cannot leave out");
    cache.seek(start, bundleName_);

    std::vector<Ort::Value> outputs = run(cache, hidden, start, count);
    const auto logits = floatOutputShape(outputs[0], bundleName_, "logits");
    if (logits != std::vector<int64_t>{1, count, vocabulary_})
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": logits came back as " + shapeText(logits));
    cache.adopt(outputs, 1, count, bundleName_);

    MultiArray out({1, 1, vocabulary_}, MultiArrayDataType::float32);
    const float* last = outputs[0].GetTensorData<float>() + (count - 1) * vocabulary_;
    std::copy(last, last + vocabulary_, out.data<float>());
    return {out};
  }

 private:
  [[noreturn]] void fail(const std::string& detail) const { throw ModelError(ModelErrc::kBadInput, bundleName_ + ": " + detail); }

  std::vector<Ort::Value> run(KeyValueCache& cache, const MultiArray& hidden, int64_t start, int64_t count) const {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::vector<const char*> inputNames = {"inputs_embeds", "position_ids"};
    std::vector<Ort::Value> values;
    std::vector<float> embeds = hidden.toFloatVector();
    const std::vector<int64_t> embedsShape = {1, count, width_};
    values.push_back(Ort::Value::CreateTensor<float>(memory, embeds.data(), embeds.size(), embedsShape.data(), 3));
    const std::vector<int64_t> idsShape = {1, count};
    std::vector<int64_t> ids64(static_cast<std::size_t>(count));
    std::vector<int32_t> ids32(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      ids64[static_cast<std::size_t>(i)] = start + i;
      ids32[static_cast<std::size_t>(i)] = static_cast<int32_t>(start + i);
    }
    values.push_back(idsAreInt64_ ? Ort::Value::CreateTensor<int64_t>(memory, ids64.data(), ids64.size(), idsShape.data(), 2)
                                  : Ort::Value::CreateTensor<int32_t>(memory, ids32.data(), ids32.size(), idsShape.data(), 2));
    cache.feed(inputNames, values);
    std::vector<const char*> outputNames = {"logits"};
    cache.request(outputNames);
    return runSession(*session_, inputNames.data(), values.data(), values.size(), outputNames.data(), outputNames.size(),
                      bundleName_);
  }

  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  CacheLayout layout_;
  int64_t width_ = 0;
  int64_t vocabulary_ = 0;
  bool idsAreInt64_ = true;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeQwen3Decoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  return std::make_unique<Qwen3Decoder>(context.openGraph(), context.bundleName);
}

}  // namespace platform::nn::detail
