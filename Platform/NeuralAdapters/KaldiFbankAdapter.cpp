// The "kaldi-fbank" adapter: one input of samples (its last axis; the others are a batch) -> one
// output [batch, frames, melBins] of Kaldi filter-bank features (Platform/AudioFeatures). Options:
// the fields of KaldiFbankOptions by name.

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "Platform/AudioFeatures/KaldiFbank.hpp"
#include "Platform/NeuralAdapters/AdapterKinds.hpp"

namespace platform::nn::detail {
namespace {

using features::KaldiFbank;
using features::KaldiFbankOptions;

class KaldiFbankAdapter final : public ModelAdapter {
 public:
  explicit KaldiFbankAdapter(const AdapterContext& context) : description_(context.declared), fbank_(filterBank(context)) {
    const auto& d = description_;
    if (d.inputNames.size() != 1 || d.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "a filter bank takes one input and gives one output");
    input_ = d.inputNames[0];
    const auto& out = context.output(d.outputNames[0]).multiArrayConstraint;
    if (out.dataType != MultiArrayDataType::float32 ||
        (!out.shape.empty() && (out.shape.size() != 3 || out.shape.back() != fbank_.options().melBins)))
      context.fail(ModelErrc::kBadDescriptor, "the filter-bank output must be float32 [batch, frames, melBins]");
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& audio = inputs.at(input_);
    const int64_t samples = audio.shape().empty() ? 0 : audio.shape().back();
    const int64_t batch = samples > 0 ? audio.count() / samples : 0;
    const int64_t frames = fbank_.frameCount(samples);
    const int64_t bins = fbank_.options().melBins;
    MultiArray out({batch, frames, bins}, MultiArrayDataType::float32);
    const std::vector<float> x = audio.toFloatVector();
    for (int64_t b = 0; b < batch; ++b) {
      const auto features = fbank_.compute(x.data() + b * samples, samples);
      std::copy(features.begin(), features.end(), out.data<float>() + b * frames * bins);
    }
    return {out};
  }

 private:
  static KaldiFbank filterBank(const AdapterContext& c) {
    KaldiFbankOptions o;
    auto integer = [&](const char* key, int fallback) {
      return static_cast<int>(c.integerOption(key, fallback, INT_MIN, INT_MAX));
    };
    o.sampleRate = integer("sampleRate", o.sampleRate);
    o.melBins = integer("melBins", o.melBins);
    o.frameLength = integer("frameLength", o.frameLength);
    o.frameShift = integer("frameShift", o.frameShift);
    o.lowFrequency = c.numberOption("lowFrequency", o.lowFrequency);
    o.preemphasis = c.numberOption("preemphasis", o.preemphasis);
    o.scale = c.numberOption("scale", o.scale);
    o.subtractMean = c.flagOption("subtractMean", o.subtractMean);
    try {
      return KaldiFbank(o);
    } catch (const std::invalid_argument& e) {
      c.fail(ModelErrc::kBadDescriptor, e.what());
    }
  }

  ModelDescription description_;
  KaldiFbank fbank_;
  std::string input_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeKaldiFbankAdapter(const AdapterContext& context) {
  return std::make_unique<KaldiFbankAdapter>(context);
}

}  // namespace platform::nn::detail
