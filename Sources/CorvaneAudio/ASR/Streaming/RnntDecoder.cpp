#include "CorvaneAudio/ASR/Streaming/RnntDecoder.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/FusedDecoderJoint.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;
constexpr std::uintmax_t kMaxVocabularyBytes = 64u << 20;

nn::MultiArray requireOutput(const nn::DictionaryFeatureProvider& output, const std::string& name) {
  auto array = output.multiArray(name);
  if (!array) throw ASRError::processingFailed("Missing " + name + " output");
  return *array;
}

}  // namespace

RnntDecoder::RnntDecoder(nn::Model decoderModel, nn::Model jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fused_(FusedDecoderJoint::isFused(jointModel_)),
      hState_({layers, 1, hiddenSize}, nn::MultiArrayDataType::float32),
      cState_({layers, 1, hiddenSize}, nn::MultiArrayDataType::float32) {
  resetState();
}

void RnntDecoder::resetState() {
  hState_.fill(0.0);
  cState_.fill(0.0);
  lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const nn::MultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
  if (encoderOutput.shape().size() != 3) {
    throw ASRError::processingFailed("Encoder output must have rank 3, got " + encoderOutput.shapeString());
  }
  const int64_t h = encoderOutput.shape()[1];
  const int64_t t = encoderOutput.shape()[2];
  const int64_t end = validOutLen ? std::min(t, *validOutLen) : t;
  DecodeResult result;

  // Each attempt runs the networks on the frame, the last token and the state, and gives a token;
  // the state after the last token is taken only with a token emitted. The published graph does
  // both networks in one step (see FusedDecoderJoint); split networks run the prediction network,
  // then the joint on its output.
  std::optional<FusedDecoderJoint> fused;
  if (fused_) fused.emplace(jointModel_, h, hState_.shape());
  nn::MultiArray step({1, h, 1}, nn::MultiArrayDataType::float32);
  nn::MultiArray targets({1, 1}, nn::MultiArrayDataType::int32);
  nn::MultiArray targetLength({1}, nn::MultiArrayDataType::int32);
  targetLength.set(0, 1);
  std::optional<nn::DictionaryFeatureProvider> prediction;
  const auto attempt = [&]() -> int32_t {
    if (fused) return static_cast<int32_t>(decideFromLogits(fused->step(lastToken_, hState_, cState_), blankId + 1, 0).token);
    targets.set(0, lastToken_);
    prediction = decoderModel_.prediction(nn::DictionaryFeatureProvider{
        {"targets", targets}, {"target_length", targetLength}, {"h_in", hState_}, {"c_in", cState_}});
    nn::MultiArray decoded = requireOutput(*prediction, "decoder");
    const auto& shape = decoded.shape();
    if (shape.size() == 3 && shape[2] >= 2) {
      // Several prediction steps: the last one belongs to the token just fed.
      nn::MultiArray last({1, shape[1], 1}, nn::MultiArrayDataType::float32);
      for (int64_t d = 0; d < shape[1]; ++d) last.set(d, decoded.at({0, d, shape[2] - 1}));
      decoded = last;
    }
    const nn::DictionaryFeatureProvider joint =
        jointModel_.prediction(nn::DictionaryFeatureProvider{{"encoder_step", step}, {"decoder_step", decoded}});
    const nn::MultiArray tokenArray = requireOutput(joint, "token_id");
    if (tokenArray.count() < 1) throw ASRError::processingFailed("Empty token_id output");
    return static_cast<int32_t>(tokenArray.at(0));
  };
  const auto commit = [&] {
    if (fused) return fused->commit(hState_, cState_);
    hState_ = requireOutput(*prediction, "h_out");
    cState_ = requireOutput(*prediction, "c_out");
  };

  for (int64_t frame = std::max<int64_t>(skipFrames, 0); frame < end; ++frame) {
    float* destination = fused ? fused->frame() : step.data<float>();
    const int64_t stride = fused ? fused->frameStride() : 1;
    for (int64_t i = 0; i < h; ++i) destination[i * stride] = static_cast<float>(encoderOutput.at({0, i, frame}));

    for (int k = 0; k < maxSymbolsPerStep; ++k) {
      const int32_t token = attempt();
      if (token == eouId) {
        result.eouDetected = true;
        return result;
      }
      if (token == blankId) break;
      result.tokenIds.push_back(token);
      lastToken_ = token;
      commit();
    }
  }
  return result;
}

std::map<std::string, std::string> parseIdVocabulary(const std::string& text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("vocabulary is not JSON: ") + e.what());
  }
  if (!json.is_object()) throw std::runtime_error("vocabulary is not a JSON object");
  std::map<std::string, std::string> vocab;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) throw std::runtime_error("vocabulary entry \"" + key + "\" is not a string");
    vocab[key] = value.get<std::string>();
  }
  return vocab;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(vocabPath, ec);
  if (ec) throw std::runtime_error("cannot read " + vocabPath.string() + ": " + ec.message());
  if (size > kMaxVocabularyBytes) throw std::runtime_error(vocabPath.string() + " is larger than 64 MiB");
  std::ifstream in(vocabPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + vocabPath.string());
  vocab_ = parseIdVocabulary(text.str());
  for (const auto& [key, token] : vocab_) {
    if (auto id = asr_models::parseTokenId(key)) idToToken_[*id] = token;
  }
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string joined;
  for (int64_t id : ids) {
    auto it = idToToken_.find(id);
    if (it != idToToken_.end()) joined += it->second;
  }
  const std::string text = replaceWordMarkers(joined);
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace corvane
