#pragma once
// Variational Bayes refinement of speaker clusters in the PLDA space: every speaker is a Gaussian
// whose mean has the PLDA between-speaker variances as prior variances.

#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane {

struct VBxClustering {
  // Reads clustering.warmStartFa / warmStartFb and vbx.maxIterations / convergenceTolerance.
  OfflineDiarizerConfig config;
  // The PLDA prior variances (the PLDA transform's psi), one per feature dimension.
  std::vector<double> psi;
  DiarizerLog logger{"OfflineVBx"};

  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
      : config(std::move(config)), psi(std::move(psi)) {}

  // rhoFeatures: n rows of D; initialClusters: labels 0..S-1 (fewer than n leaves the rest uniform).
  // Never fails.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<int64_t>& initialClusters) const;

  // refine(), then k-means on the training embeddings when the count falls outside the bounds.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  struct Run {
    std::vector<double> gamma;  // n x S, row-major
    std::vector<double> pi;     // S
    std::vector<double> elbos;  // one per iteration run
  };
  // The iteration on flat row-major arrays. Throws ASRError (processingFailed) when n, S or D
  // exceed the 32-bit sizes BLAS takes. initSmoothing < 0 skips the softmax warm start.
  static Run runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                    const std::vector<double>& phi, std::vector<double> initialGamma,
                    int64_t speakerCount, int64_t maxIterations, double epsilon, double Fa,
                    double Fb, double initSmoothing);
};

}  // namespace corvane
