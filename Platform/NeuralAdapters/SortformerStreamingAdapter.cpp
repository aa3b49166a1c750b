// "sortformer-streaming": a published streaming Sortformer export behind the contract of our
// streaming diarizer, which passes the speaker cache and the FIFO zero-padded to their capacities
// with their valid lengths beside them. The exports take every time axis dynamic, and one of them
// concatenates cache, FIFO and window as given (padding would then sit inside the span the
// lengths mark valid): the adapter hands the graph each of the two cut to its valid frames
// ([1, 0, D] when empty), so that the predictions come back over exactly those frames, then the
// window's, whichever way the graph joins them.
//
// Features (the descriptor's): "chunk" [1, W, bands], "chunk_lengths", "spkcache" [1, C, D],
// "spkcache_lengths", "fifo" [1, F, D], "fifo_lengths" (int32 [1] each) -> "speaker_preds"
// [1, frames, speakers], "chunk_pre_encoder_embs_out" [1, T, D], "chunk_pre_encoder_lengths_out"
// int32. Each is bound to the graph tensor its "graphName" names or, where the graph has none of
// that name, to the graph's tensor at the same position (the exports' orders agree, their names
// may not); lengths may be int32 or int64 in the graph, the embeddings float32 or float16.

#include <array>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

constexpr std::array<const char*, 6> kInputs = {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo",
                                                "fifo_lengths"};
constexpr std::array<const char*, 3> kOutputs = {"speaker_preds", "chunk_pre_encoder_embs_out",
                                                 "chunk_pre_encoder_lengths_out"};
enum Input { kChunk, kChunkLength, kCache, kCacheLength, kFifo, kFifoLength };
enum Output { kPreds, kEmbeddings, kEmbeddingLength };

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kHalf = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr ONNXTensorElementDataType kInt32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;

class SortformerStreamingAdapter final : public ModelAdapter {
 public:
  explicit SortformerStreamingAdapter(const AdapterContext& context)
      : bundleName_(context.bundleName), description_(context.declared) {
    if (description_.inputNames.size() != kInputs.size() || description_.outputNames.size() != kOutputs.size())
      context.fail(ModelErrc::kBadDescriptor, "a streaming Sortformer takes six inputs and gives three outputs");
    const auto shapeOf = [&](const char* name) {
      const auto& c = context.input(name).multiArrayConstraint;
      if (c.dataType != MultiArrayDataType::float32 || c.shape.size() != 3 || c.shape[0] != 1)
        context.fail(ModelErrc::kBadDescriptor, std::string("\"") + name + "\" must be a float32 array [1, frames, values]");
      return c.shape;
    };
    window_ = shapeOf(kInputs[kChunk]);
    cache_ = shapeOf(kInputs[kCache]);
    fifo_ = shapeOf(kInputs[kFifo]);
    if (cache_[2] != fifo_[2])
      context.fail(ModelErrc::kBadDescriptor, "the speaker cache and the FIFO must hold frames of one width");
    for (int i : {kChunkLength, kCacheLength, kFifoLength}) {
      const auto& c = context.input(kInputs[i]).multiArrayConstraint;
      if (c.shape != std::vector<int64_t>{1} || isFloating(kindOf(c.dataType)))
        context.fail(ModelErrc::kBadDescriptor, std::string("\"") + kInputs[i] + "\" must be one integer");
    }
    for (const char* name : kOutputs) context.output(name);
    if (context.output(kOutputs[kEmbeddingLength]).multiArrayConstraint.dataType != MultiArrayDataType::int32 ||
        context.output(kOutputs[kPreds]).multiArrayConstraint.dataType != MultiArrayDataType::float32 ||
        context.output(kOutputs[kEmbeddings]).multiArrayConstraint.dataType != MultiArrayDataType::float32)
      context.fail(ModelErrc::kBadDescriptor, "the predictions and embeddings are float32, their length int32");

    session_ = context.openGraph();
    const GraphCheck graph(*session_, bundleName_);
    std::vector<GraphTensorInfo> inputs;
    for (auto& t : graphTensorInfo(*session_, true))
      if (!t.overridable) inputs.push_back(std::move(t));
    const std::vector<GraphTensorInfo> outputs = graphTensorInfo(*session_, false);
    const auto bind = [&](const FeatureDescription& f, std::size_t position, const std::vector<GraphTensorInfo>& list,
                          bool input) {
      const bool named = input ? graph.hasInput(f.graphName) : graph.hasOutput(f.graphName);
      if (named) return f.graphName;
      const std::size_t expected = input ? kInputs.size() : kOutputs.size();
      if (list.size() != expected)
        graph.mismatch(std::string("the graph has no ") + (input ? "input" : "output") + " \"" + f.graphName + "\", and " +
                       std::to_string(list.size()) + " " + (input ? "inputs" : "outputs") + " where the streaming " +
                       "Sortformer has " + std::to_string(expected) + " to bind by position");
      return list[position].name;
    };
    for (std::size_t i = 0; i < kInputs.size(); ++i)
      inputNames_[i] = bind(description_.inputDescriptionsByName.at(kInputs[i]), i, inputs, true);
    for (std::size_t i = 0; i < kOutputs.size(); ++i)
      outputNames_[i] = bind(description_.outputDescriptionsByName.at(kOutputs[i]), i, outputs, false);

    graph.input(inputNames_[kChunk], {kFloat}, {-1, -1, window_[2]});
    graph.input(inputNames_[kCache], {kFloat}, {-1, -1, cache_[2]});
    graph.input(inputNames_[kFifo], {kFloat}, {-1, -1, fifo_[2]});
    for (int i : {kChunkLength, kCacheLength, kFifoLength})
      lengthTypes_[i] = graph.input(inputNames_[i], {kInt64, kInt32}, {-1}).element;
    graph.output(outputNames_[kPreds], {kFloat}, {-1, -1, -1});
    graph.output(outputNames_[kEmbeddings], {kFloat, kHalf}, {-1, -1, cache_[2]});
    graph.output(outputNames_[kEmbeddingLength], {kInt64, kInt32}, {-1});
    graph.onlyInputs([&](const std::string& name) {
      for (const auto& bound : inputNames_)
        if (bound == name) return true;
      return false;
    });
    for (std::size_t i = 0; i < kInputs.size(); ++i) inputPointers_[i] = inputNames_[i].c_str();
    for (std::size_t i = 0; i < kOutputs.size(); ++i) outputPointers_[i] = outputNames_[i].c_str();
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& in) const override {
    const int64_t width = cache_[2];
    const int64_t windowFrames = length(in, kChunkLength, window_[1]);
    const int64_t cacheFrames = length(in, kCacheLength, cache_[1]);
    const int64_t fifoFrames = length(in, kFifoLength, fifo_[1]);
    // Frame-major arrays: the valid frames are each array's first values.
    std::vector<float> chunk = in.at(kInputs[kChunk]).toFloatVector();
    std::vector<float> cache = in.at(kInputs[kCache]).toFloatVector();
    std::vector<float> fifo = in.at(kInputs[kFifo]).toFloatVector();
    cache.resize(static_cast<std::size_t>(cacheFrames * width));
    fifo.resize(static_cast<std::size_t>(fifoFrames * width));

    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::array<int64_t, 3> lengths = {windowFrames, cacheFrames, fifoFrames};
    std::array<int32_t, 3> narrow = {static_cast<int32_t>(windowFrames), static_cast<int32_t>(cacheFrames),
                                     static_cast<int32_t>(fifoFrames)};
    const std::array<int64_t, 1> one = {1};
    const auto floats = [&](std::vector<float>& values, int64_t frames, int64_t width) {
      const std::array<int64_t, 3> shape = {1, frames, width};
      return Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(), shape.size());
    };
    const auto integer = [&](int slot, int input) {
      if (lengthTypes_[input] == kInt32)
        return Ort::Value::CreateTensor<int32_t>(memory, &narrow[slot], 1, one.data(), one.size());
      return Ort::Value::CreateTensor<int64_t>(memory, &lengths[slot], 1, one.data(), one.size());
    };
    std::array<Ort::Value, 6> values = {floats(chunk, window_[1], window_[2]), integer(0, kChunkLength),
                                        floats(cache, cacheFrames, width),     integer(1, kCacheLength),
                                        floats(fifo, fifoFrames, width),       integer(2, kFifoLength)};
    std::vector<Ort::Value> out = runSession(*session_, inputPointers_.data(), values.data(), values.size(),
                                             outputPointers_.data(), outputPointers_.size(), bundleName_);
    return {floatArray(out[kPreds], kOutputs[kPreds]), floatArray(out[kEmbeddings], kOutputs[kEmbeddings]),
            lengthArray(out[kEmbeddingLength])};
  }

 private:
  int64_t length(const Arrays& in, int input, int64_t capacity) const {
    const double value = in.at(kInputs[input]).at(0);
    if (!(value >= 0 && value <= static_cast<double>(capacity)))
      throw ModelError(ModelErrc::kBadInput, bundleName_ + ": \"" + kInputs[input] + "\" is " + std::to_string(value) +
                                                 " for at most " + std::to_string(capacity) + " frames");
    return static_cast<int64_t>(value);
  }

  MultiArray floatArray(const Ort::Value& value, const char* what) const {
    if (!value.IsTensor()) throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + what + " is not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    const bool half = info.GetElementType() == kHalf;
    if (!half && info.GetElementType() != kFloat)
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + what + " is not a float tensor");
    const std::vector<int64_t> shape = info.GetShape();
    MultiArray array(shape, MultiArrayDataType::float32);
    if (array.count() != static_cast<int64_t>(info.GetElementCount()))
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + what + " has an impossible shape " + shapeText(shape));
    if (array.count() > 0)
      copyElements(value.GetTensorRawData(), half ? ElementKind::float16 : ElementKind::float32, array.strides(),
                   array.dataPointer(), ElementKind::float32, array.strides(), shape);
    return array;
  }

  MultiArray lengthArray(const Ort::Value& value) const {
    if (!value.IsTensor())
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + kOutputs[kEmbeddingLength] + " is not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    const auto element = info.GetElementType();
    if ((element != kInt64 && element != kInt32) || info.GetElementCount() < 1)
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + kOutputs[kEmbeddingLength] + " is not an integer");
    MultiArray array({1}, MultiArrayDataType::int32);
    const std::array<int64_t, 1> shape = {1}, strides = {1};
    if (!copyElements(value.GetTensorRawData(), element == kInt64 ? ElementKind::int64 : ElementKind::int32, strides,
                      array.dataPointer(), ElementKind::int32, strides, shape))
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + kOutputs[kEmbeddingLength] + " is out of range");
    return array;
  }

  std::string bundleName_;
  ModelDescription description_;
  std::vector<int64_t> window_, cache_, fifo_;
  std::unique_ptr<Ort::Session> session_;
  std::array<std::string, 6> inputNames_;
  std::array<std::string, 3> outputNames_;
  std::array<const char*, 6> inputPointers_{};
  std::array<const char*, 3> outputPointers_{};
  std::array<ONNXTensorElementDataType, 6> lengthTypes_{};
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeSortformerStreamingAdapter(const AdapterContext& context) {
  return std::make_unique<SortformerStreamingAdapter>(context);
}

}  // namespace platform::nn::detail
