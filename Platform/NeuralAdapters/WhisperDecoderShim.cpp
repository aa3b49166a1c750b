// The published merged Whisper decoder behind our single-step decoder contract.
//
// Our callers feed one token per step: "input_ids" [1], its position "cache_length" [1], their own
// key and value caches [1, L d, 1, 224] (written from the updates we return), the update mask
// (one-hot at the position) and the padding mask (0 up to the position, negative after), and the
// window's "encoder_output_embeds" [1, d, 1, 1500]. They get "logits" [1, 1, V], the position's
// keys and values of every layer as "key_cache_updates" / "value_cache_updates" [1, L d, 1, 1], and
// with alignment heads "alignment_heads_weights" [1, 1500].
//
// The published graph instead takes its past keys and values [1, H, T, hd] per layer, for its own
// layers (decoder) and for the encoder output (encoder, the cross-attention's), and a boolean
// "use_cache_branch": false computes everything from "encoder_hidden_states" and returns the
// cross-attention keys and values as "present.<i>.encoder.*"; true takes them as past values and
// returns empty constants [0, H, 1, hd] in their place (a re-export may return the past itself).
//
// So the shim keeps, per caller cache (the key_cache array object a caller passes step after
// step), the past self-attention keys and values of the positions fed so far, and per window (the
// encoder output array object) the encoder output in the graph's layout and the cross-attention
// keys and values, computed once by the first step any cache takes on that window (language
// detection's fresh cache included) and fed as the past of every later step and retry. A step at a
// position below the cached length, as a retry at a higher temperature makes, cuts the cache back
// to it. Entries whose arrays are gone are dropped at the next prediction. The caches themselves
// are KeyValueCache's.

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralAdapters/KeyValueCache.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"
#include "Platform/NeuralAdapters/WhisperAdapters.hpp"

namespace platform::nn::detail {
namespace {

// Positions of the callers' caches: their decoding loop never goes past 224.
constexpr int64_t kPositions = 224;
constexpr int64_t kMaxLayers = 256;
// Bounds of the alignment heads a descriptor may name (layers and heads, and pairs).
constexpr int64_t kMaxAlignmentIndex = 1024;
constexpr std::size_t kMaxAlignmentHeads = 4096;
constexpr int64_t kMaxVocabulary = int64_t{1} << 20;
constexpr int64_t kMaxLayerWidth = int64_t{1} << 16;
// Encoder-output values compared to tell an array refilled in place from the window it held.
constexpr int64_t kFingerprintValues = 64;

std::vector<double> fingerprint(const MultiArray& array) {
  std::vector<double> out;
  const int64_t count = array.count();
  const int64_t step = std::max<int64_t>(1, count / kFingerprintValues);
  for (int64_t i = 0; i < count; i += step) out.push_back(array.at(i));
  return out;
}

// Floats to half floats through the processor's conversion (F16C, of the AVX2 baseline the array
// library already requires): a plain cast calls a routine per value, half a millisecond of a step
// for Whisper's 51865 logits.
__attribute__((target("avx2,f16c"))) void toHalves(const float* from, int64_t count, Float16* to) {
  for (int64_t i = 0; i < count; ++i) to[i] = static_cast<Float16>(from[i]);
}

struct Window {
  explicit Window(const CacheLayout& layout) : cross(layout) {}
  std::weak_ptr<const void> array;  // the caller's encoder output
  std::vector<double> fingerprint;
  std::mutex mutex;
  std::vector<float> hidden;  // the encoder output as [1, 1500, d]
  KeyValueCache cross;        // per layer: key, value [1, H, 1500, hd]; empty until the first step
};

struct Sequence {
  explicit Sequence(const CacheLayout& layout) : self(layout) {}
  std::weak_ptr<const void> array;  // the caller's key cache
  std::mutex mutex;
  std::shared_ptr<Window> window;
  KeyValueCache self;  // per layer: key, value [1, H, length, hd]
};

struct StepResult {
  Ort::Value logits{nullptr};
  std::vector<Ort::Value> attention;  // per alignment layer: [1, H, 1, 1500]
};

class WhisperDecoder final : public ModelAdapter {
 public:
  WhisperDecoder(std::unique_ptr<Ort::Session> session, const std::vector<std::array<int64_t, 2>>& alignmentHeads,
                 std::string bundleName)
      : session_(std::move(session)), bundleName_(std::move(bundleName)) {
    const GraphCheck graph(*session_, bundleName_);
    layers_ = countLayers(graph, [](int64_t i) { return pastName(i, "decoder.key"); }, kMaxLayers);
    if (layers_ == 0) graph.mismatch("the graph has no \"past_key_values.0.decoder.key\" (not a merged Whisper decoder)");
    // Per layer, the self-attention's growing cache and the cross-attention's, made once per window.
    auto tensors = [&](const char* key, const char* value) {
      std::vector<CacheTensor> out;
      for (int64_t i = 0; i < layers_; ++i)
        for (const char* part : {key, value}) out.push_back({pastName(i, part), presentName(i, part)});
      return out;
    };
    selfLayout_ = CacheLayout::fromGraph(graph, tensors("decoder.key", "decoder.value"), 4, 2, 0);
    crossLayout_ = CacheLayout::fromGraph(graph, tensors("encoder.key", "encoder.value"), 4, 2, 0);
    heads_ = selfLayout_.size(1);
    headSize_ = selfLayout_.size(3);
    if (crossLayout_.shape(0) != selfLayout_.shape(0))
      graph.mismatch("the encoder's keys and values are " + shapeText(crossLayout_.shape(-1)) + ", the decoder's " +
                     shapeText(selfLayout_.shape(-1)));
    width_ = heads_ * headSize_;
    idsAreInt64_ = graph.input("input_ids", {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32},
                               {-1, -1}).element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    feedsEncoder_ = graph.hasInput("encoder_hidden_states");
    if (feedsEncoder_) graph.input("encoder_hidden_states", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, width_});
    feedsBranch_ = graph.hasInput("use_cache_branch");
    if (feedsBranch_) graph.input("use_cache_branch", {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL}, {1});
    graph.onlyInputs([&](const std::string& name) {
      if (name == "input_ids" || name == "encoder_hidden_states" || name == "use_cache_branch") return true;
      return selfLayout_.isPast(name) || crossLayout_.isPast(name);
    });
    vocabulary_ = graph.output("logits", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, -1, -1}).dims[2];
    if (vocabulary_ < 1 || vocabulary_ > kMaxVocabulary) graph.mismatch("the vocabulary size of \"logits\" is not fixed");
    // A window's cross-attention keys and values take 2 x 1500 x layers x width floats: large-v3's
    // 32 x 1280 is 490 MB, and no Whisper has more.
    if (layers_ * width_ > kMaxLayerWidth) graph.mismatch("the decoder is too large for its caches");

    for (const auto& [layer, head] : alignmentHeads) {
      if (layer >= layers_ || head >= heads_)
        graph.mismatch("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) + "] is outside the " +
                       std::to_string(layers_) + " layers of " + std::to_string(heads_) + " heads");
      auto at = std::find(attentionLayers_.begin(), attentionLayers_.end(), layer);
      if (at == attentionLayers_.end()) {
        const std::string name = "cross_attentions." + std::to_string(layer);
        if (!graph.hasOutput(name)) graph.mismatch("word timing needs the output \"" + name + "\" (a timestamped export)");
        graph.output(name, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, {-1, heads_, -1, -1});
        attentionLayers_.push_back(layer);
        attentionOutputNames_.push_back(name);
        at = attentionLayers_.end() - 1;
      }
      alignmentHeads_.push_back({at - attentionLayers_.begin(), head});
    }

    const int64_t channels = layers_ * width_;
    declareFeature(description_, true, "input_ids", MultiArrayDataType::int32, {1});
    declareFeature(description_, true, "cache_length", MultiArrayDataType::int32, {1});
    declareFeature(description_, true, "key_cache", MultiArrayDataType::float16, {1, channels, 1, kPositions});
    declareFeature(description_, true, "value_cache", MultiArrayDataType::float16, {1, channels, 1, kPositions});
    declareFeature(description_, true, "kv_cache_update_mask", MultiArrayDataType::int32, {1, kPositions});
    declareFeature(description_, true, "encoder_output_embeds", MultiArrayDataType::float32, {1, width_, 1, kWhisperEncoderFrames});
    declareFeature(description_, true, "decoder_key_padding_mask", MultiArrayDataType::float16, {1, kPositions});
    declareFeature(description_, false, "logits", MultiArrayDataType::float16, {1, 1, vocabulary_});
    declareFeature(description_, false, "key_cache_updates", MultiArrayDataType::float16, {1, channels, 1, 1});
    declareFeature(description_, false, "value_cache_updates", MultiArrayDataType::float16, {1, channels, 1, 1});
    if (!alignmentHeads_.empty())
      declareFeature(description_, false, "alignment_heads_weights", MultiArrayDataType::float16, {1, kWhisperEncoderFrames});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const auto token = static_cast<int64_t>(inputs.at("input_ids").at(0));
    if (token < 0 || token >= vocabulary_)
      fail(ModelErrc::kBadInput, "input_ids holds " + std::to_string(token) + ", outside the vocabulary of " +
                                     std::to_string(vocabulary_));
    const auto position = static_cast<int64_t>(inputs.at("cache_length").at(0));
    if (position < 0 || position >= kPositions)
      fail(ModelErrc::kBadInput, "cache_length " + std::to_string(position) + " is outside the cache's " +
                                     std::to_string(kPositions) + " positions");
    checkMasks(inputs.at("kv_cache_update_mask"), inputs.at("decoder_key_padding_mask"), position);
    const MultiArray& encoder = inputs.at("encoder_output_embeds");
    std::shared_ptr<Window> window;
    std::shared_ptr<Sequence> sequence;
    {
      std::lock_guard lock(mutex_);
      sweep();
      window = windowFor(encoder);
      sequence = sequenceFor(inputs.at("key_cache"));
    }

    std::lock_guard sequenceLock(sequence->mutex);
    if (sequence->window != window) {
      if (position != 0)
        fail(ModelErrc::kBadInput, "position " + std::to_string(position) +
                                       " continues over an encoder output this cache has not seen (a window starts at 0)");
      sequence->window = window;
      sequence->self.reset();
    }
    sequence->self.seek(position, bundleName_);

    // The window's first step computes its cross-attention keys and values, holding the window so
    // that a second cache on it waits for them rather than computing them again. Later steps hold
    // it too: a graph that passes them through writes them back into them (see run).
    std::lock_guard windowLock(window->mutex);
    if (window->hidden.empty()) window->hidden = graphLayout(encoder);
    const bool first = window->cross.empty();
    const StepResult step = run(*window, *sequence, token, first);
    return outputs(step, sequence->self, position);
  }

 private:
  static std::string pastName(int64_t layer, const char* part) {
    return "past_key_values." + std::to_string(layer) + "." + part;
  }
  static std::string presentName(int64_t layer, const char* part) {
    return "present." + std::to_string(layer) + "." + part;
  }

  [[noreturn]] void fail(ModelErrc code, const std::string& detail) const { throw ModelError(code, bundleName_ + ": " + detail); }

  // The graph attends to every earlier position and writes the one it is fed: the masks must say so.
  void checkMasks(const MultiArray& update, const MultiArray& padding, int64_t position) const {
    for (int64_t j = 0; j < kPositions; ++j)
      if ((update.at(j) != 0) != (j == position))
        fail(ModelErrc::kBadInput, "kv_cache_update_mask must mark position " + std::to_string(position) + " alone");
    if (const auto hidden = firstHiddenPosition(padding, 0, position))
      fail(ModelErrc::kBadInput, "decoder_key_padding_mask hides position " + std::to_string(*hidden) +
                                     ", which this decoder cannot leave out");
  }

  // With mutex_ held: forget windows and caches whose arrays are gone.
  void sweep() const {
    std::erase_if(windows_, [](const auto& w) { return w->array.expired(); });
    std::erase_if(sequences_, [](const auto& s) { return s->array.expired(); });
  }

  std::shared_ptr<Window> windowFor(const MultiArray& encoder) const {
    const auto identity = encoder.lifetime();
    auto print = fingerprint(encoder);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (!MultiArray::sameLifetime((*it)->array, identity)) continue;
      if ((*it)->fingerprint == print) return *it;
      windows_.erase(it);  // refilled in place: a new window
      break;
    }
    auto window = std::make_shared<Window>(crossLayout_);
    window->array = identity;
    window->fingerprint = std::move(print);
    windows_.push_back(window);
    return window;
  }

  std::shared_ptr<Sequence> sequenceFor(const MultiArray& keyCache) const {
    const auto identity = keyCache.lifetime();
    for (const auto& s : sequences_)
      if (MultiArray::sameLifetime(s->array, identity)) return s;
    auto sequence = std::make_shared<Sequence>(selfLayout_);
    sequence->array = identity;
    sequences_.push_back(sequence);
    return sequence;
  }

  // [1, d, 1, 1500] in any strides and float type -> [1, 1500, d] float32.
  std::vector<float> graphLayout(const MultiArray& encoder) const {
    std::vector<float> hidden(static_cast<std::size_t>(kWhisperEncoderFrames * width_));
    const auto& s = encoder.strides();
    const std::vector<int64_t> from = {s[0], s[3], s[1]};
    const std::vector<int64_t> shape = {1, kWhisperEncoderFrames, width_};
    const std::vector<int64_t> to = {kWhisperEncoderFrames * width_, width_, 1};
    copyElements(encoder.dataPointer(), kindOf(encoder.dataType()), from, hidden.data(), ElementKind::float32, to, shape);
    return hidden;
  }

  StepResult run(Window& window, Sequence& sequence, int64_t token, bool first) const {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::vector<const char*> inputNames;
    std::vector<Ort::Value> values;
    const std::vector<int64_t> idsShape = {1, 1};
    int64_t id64 = token;
    auto id32 = static_cast<int32_t>(token);
    inputNames.push_back("input_ids");
    values.push_back(idsAreInt64_ ? Ort::Value::CreateTensor<int64_t>(memory, &id64, 1, idsShape.data(), 2)
                                  : Ort::Value::CreateTensor<int32_t>(memory, &id32, 1, idsShape.data(), 2));
    const std::vector<int64_t> hiddenShape = {1, kWhisperEncoderFrames, width_};
    if (feedsEncoder_) {
      inputNames.push_back("encoder_hidden_states");
      values.push_back(Ort::Value::CreateTensor<float>(memory, window.hidden.data(), window.hidden.size(), hiddenShape.data(), 3));
    }
    bool useCache = !first;
    const int64_t one = 1;
    if (feedsBranch_) {
      inputNames.push_back("use_cache_branch");
      values.push_back(Ort::Value::CreateTensor<bool>(memory, &useCache, 1, &one, 1));
    }
    sequence.self.feed(inputNames, values);
    window.cross.feed(inputNames, values);

    // A later step's cross-attention presents are of no use (the window keeps the first step's).
    // The export gives empty constants there, so they are not asked for. A graph that passes the
    // past through would copy it into them on every step (110 MB for Whisper Small) unless given
    // the fed tensors themselves to write into. Which of the two a graph does is seen once, on the
    // first later step, whose presents the runtime allocates.
    const CrossPresents later = first ? CrossPresents::unknown : crossPresents_.load();
    std::vector<const char*> outputNames = {"logits"};
    std::vector<Ort::Value> outputs;
    auto computed = [&] {
      while (outputs.size() < outputNames.size()) outputs.emplace_back(nullptr);
    };
    sequence.self.request(outputNames);
    const std::size_t cross = outputNames.size();
    computed();
    if (first || later == CrossPresents::unknown) window.cross.request(outputNames);
    else if (later == CrossPresents::passedThrough) window.cross.bindUnchanged(outputNames, outputs);
    const std::size_t attention = outputNames.size();
    for (const auto& n : attentionOutputNames_) outputNames.push_back(n.c_str());
    computed();
    runSession(*session_, inputNames.data(), values.data(), values.size(), outputNames.data(), outputs, bundleName_);

    // Graph outputs are untrusted: every shape is checked before anything is read or kept.
    auto expect = [&](std::size_t i, const std::vector<int64_t>& shape) {
      const auto got = floatOutputShape(outputs[i], bundleName_, outputNames[i]);
      if (got != shape)
        fail(ModelErrc::kBadOutput, std::string(outputNames[i]) + " came back as " + shapeText(got) + ", not " + shapeText(shape));
    };
    expect(0, {1, 1, vocabulary_});
    for (std::size_t i = 0; i < attentionLayers_.size(); ++i) expect(attention + i, {1, heads_, 1, kWhisperEncoderFrames});
    sequence.self.check(outputs, 1, 1, bundleName_);
    if (first) window.cross.check(outputs, cross, kWhisperEncoderFrames, bundleName_);

    sequence.self.adopt(outputs, 1, 1, bundleName_);
    if (first) window.cross.adopt(outputs, cross, kWhisperEncoderFrames, bundleName_);
    else if (later == CrossPresents::unknown)
      crossPresents_ = window.cross.passesThrough(outputs, cross) ? CrossPresents::passedThrough : CrossPresents::other;
    StepResult result;
    result.logits = std::move(outputs[0]);
    for (std::size_t i = 0; i < attentionLayers_.size(); ++i) result.attention.push_back(std::move(outputs[attention + i]));
    return result;
  }

  std::vector<MultiArray> outputs(const StepResult& step, const KeyValueCache& self, int64_t position) const {
    MultiArray logits({1, 1, vocabulary_}, MultiArrayDataType::float16);
    toHalves(step.logits.GetTensorData<float>(), vocabulary_, logits.data<Float16>());

    // Channel (layer, head, c) of the updates is the fed position's key (value) of that head.
    const int64_t channels = layers_ * width_;
    MultiArray keys({1, channels, 1, 1}, MultiArrayDataType::float16);
    MultiArray values({1, channels, 1, 1}, MultiArrayDataType::float16);
    const int64_t length = position + 1;
    for (int64_t i = 0; i < layers_; ++i)
      for (int64_t h = 0; h < heads_; ++h) {
        const int64_t from = (h * length + position) * headSize_;
        const int64_t to = i * width_ + h * headSize_;
        toHalves(self.tensor(2 * i).GetTensorData<float>() + from, headSize_, keys.data<Float16>() + to);
        toHalves(self.tensor(2 * i + 1).GetTensorData<float>() + from, headSize_, values.data<Float16>() + to);
      }
    std::vector<MultiArray> out = {logits, keys, values};
    if (!alignmentHeads_.empty()) {
      // The mean of the alignment heads' attention over the encoder frames.
      std::vector<double> sum(static_cast<std::size_t>(kWhisperEncoderFrames), 0.0);
      for (const auto& [slot, head] : alignmentHeads_) {
        const float* row = step.attention[static_cast<std::size_t>(slot)].GetTensorData<float>() + head * kWhisperEncoderFrames;
        for (int64_t f = 0; f < kWhisperEncoderFrames; ++f) sum[f] += row[f];
      }
      MultiArray weights({1, kWhisperEncoderFrames}, MultiArrayDataType::float16);
      const double scale = 1.0 / static_cast<double>(alignmentHeads_.size());
      for (int64_t f = 0; f < kWhisperEncoderFrames; ++f) weights.data<Float16>()[f] = static_cast<Float16>(sum[f] * scale);
      out.push_back(weights);
    }
    return out;
  }

  std::unique_ptr<Ort::Session> session_;
  std::string bundleName_;
  int64_t layers_ = 0;
  int64_t heads_ = 0;
  int64_t headSize_ = 0;
  int64_t width_ = 0;
  int64_t vocabulary_ = 0;
  bool idsAreInt64_ = true;
  bool feedsEncoder_ = false;
  bool feedsBranch_ = false;
  // What the graph returns as a later step's cross-attention presents, once a step has shown it.
  enum class CrossPresents { unknown, passedThrough, other };
  mutable std::atomic<CrossPresents> crossPresents_{CrossPresents::unknown};
  CacheLayout selfLayout_;                               // per layer: decoder key, value
  CacheLayout crossLayout_;                              // per layer: encoder key, value
  std::vector<int64_t> attentionLayers_;                 // layers whose cross-attention is read
  std::vector<std::string> attentionOutputNames_;        // per entry of attentionLayers_
  std::vector<std::array<int64_t, 2>> alignmentHeads_;   // [slot in attentionLayers_, head]
  ModelDescription description_;

  mutable std::mutex mutex_;  // the two lists
  mutable std::vector<std::shared_ptr<Window>> windows_;
  mutable std::vector<std::shared_ptr<Sequence>> sequences_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeWhisperDecoder(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  const auto alignmentHeads = context.integerPairsOption("alignmentHeads", kMaxAlignmentIndex, kMaxAlignmentHeads);
  return std::make_unique<WhisperDecoder>(context.openGraph(/*stepwise*/ true), alignmentHeads, context.bundleName);
}

}  // namespace platform::nn::detail
