#pragma once
// Jamba ("jamba_3b"): attention layers without positional rotation interleaved with Mamba-1
// selective state-space layers ("layers_block_type", or every attn_layer_period-th layer from
// attn_layer_offset), each followed by "feed_forward": routed experts ("router", "switch_mlp",
// top k logits then softmax) when num_experts >= 2, a dense gated MLP otherwise.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,pre_ff_layernorm}",
// "self_attn.{q,k,v,o}_proj", "mamba.{in_proj,conv1d,x_proj,dt_proj,A_log,D,out_proj,
// dt_layernorm,b_layernorm,c_layernorm}", "feed_forward.*", "model.final_layernorm.weight",
// "lm_head.weight" unless tied. Caches: KVCacheSimple per attention layer, MambaCache per
// state-space layer (slot 0: the last K - 1 convolution inputs, slot 1: the scan state [B, I, N]).

#include <cstdint>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct JambaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0, intermediateSize = 0, numHiddenLayers = 0, numAttentionHeads = 0, numKeyValueHeads = 0;
  int64_t attnLayerOffset = 0, attnLayerPeriod = 0, expertLayerOffset = 0, expertLayerPeriod = 0;
  int64_t mambaDConv = 0, mambaDState = 0, mambaExpand = 0, numExperts = 0, numExpertsPerTok = 0;
  float rmsNormEps = 0;
  int64_t maxPositionEmbeddings = 0, vocabSize = 0, mambaDtRank = 0;
  bool mambaProjBias = false, mambaConvBias = true;
  std::vector<std::string> layersBlockType;
  bool tieWordEmbeddings = true;

  static JambaConfiguration decode(const ConfigReader& reader);
  Json encode() const;
};

// The Mamba-1 mixer: in_proj into x and the gate z; causal conv of x and SiLU; x_proj into the
// time step (RMS-normed, dt_proj, softplus), B and C (RMS-normed); the selective scan with a
// state [B, I, N] per layer; out_proj(silu(z) * y).
class JambaMambaMixer : public TokenMixer {
 public:
  explicit JambaMambaMixer(const JambaConfiguration& c);
  std::string typeName() const override { return "JambaMambaMixer"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  // xc [B, L, I] (activated convolution output), A [I, N], state [B, I, N] or none ->
  // (y [B, L, I], the state after the last token, float32).
  std::pair<mlx::Array, mlx::Array> ssmStep(const mlx::Array& xc, const mlx::Array& A, const std::optional<mlx::Array>& state) const;

  std::shared_ptr<mlx::nn::Linear> inProj, xProj, dtProj, outProj;
  std::shared_ptr<mlx::nn::Conv1d> conv1d;
  mlx::Array aLog, D;
  std::shared_ptr<Norm> dtLayerNorm, bLayerNorm, cLayerNorm;
  int64_t stateSize, timeStepRank;
};

class JambaModel : public DecoderModel {
 public:
  // Throws DecodingError when the layers lack an attention or a state-space layer.
  explicit JambaModel(const JambaConfiguration& c);
  std::string typeName() const override { return "JambaModel"; }
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override;  // the attention layers
  // Raw convolutions transposed, a tied head dropped; per-expert "block_sparse_moe.experts.<e>.
  // {w1,w2,w3}" tensors stacked into "feed_forward.switch_mlp.{gate,down,up}_proj", and the rest
  // of "block_sparse_moe" moved under "feed_forward", where the module tree holds them.
  WeightMap sanitize(WeightMap weights) const override;
  JambaConfiguration configuration;
};

}  // namespace parlance
