#include "CorvaneAudio/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"

namespace corvane {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;

bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

// Softmax of scale x row, in place; a row that cannot be normalised becomes uniform.
void softmaxRow(double* row, int64_t S, double scale) {
  double m = -std::numeric_limits<double>::infinity();
  for (int64_t k = 0; k < S; ++k) {
    row[k] *= scale;
    m = std::max(m, row[k]);
  }
  double sum = 0.0;
  for (int64_t k = 0; k < S; ++k) {
    row[k] = std::exp(row[k] - m);
    sum += row[k];
  }
  for (int64_t k = 0; k < S; ++k) row[k] = positiveFinite(sum) ? row[k] / sum : 1.0 / S;
}

void normaliseRow(double* row, int64_t S) {
  double sum = 0.0;
  for (int64_t k = 0; k < S; ++k) sum += row[k];
  for (int64_t k = 0; k < S; ++k) row[k] = positiveFinite(sum) ? row[k] / sum : 1.0 / S;
}

VBxOutput emptyOutput() { return VBxOutput{}; }

}  // namespace

VBxClustering::Run VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount,
                                         int64_t dimension, const std::vector<double>& phi,
                                         std::vector<double> gamma, int64_t speakerCount,
                                         int64_t maxIterations, double epsilon, double Fa,
                                         double Fb, double initSmoothing) {
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  if (frameCount > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (speakerCount > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  if (dimension > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  const int n = static_cast<int>(frameCount);
  const int S = static_cast<int>(speakerCount);
  const int D = static_cast<int>(dimension);

  if (initSmoothing >= 0)
    for (int t = 0; t < n; ++t) softmaxRow(&gamma[static_cast<size_t>(t) * S], S, initSmoothing);
  for (int t = 0; t < n; ++t) normaliseRow(&gamma[static_cast<size_t>(t) * S], S);

  std::vector<double> pi(S, 1.0 / S);
  std::vector<double> phiFloor(D), scale(D);
  for (int d = 0; d < D; ++d) {
    phiFloor[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
    scale[d] = std::sqrt(phiFloor[d]);
  }
  std::vector<double> rho(static_cast<size_t>(n) * D), G(n);
  for (int t = 0; t < n; ++t) {
    double squares = 0.0;
    for (int d = 0; d < D; ++d) {
      const double x = features[static_cast<size_t>(t) * D + d];
      rho[static_cast<size_t>(t) * D + d] = x * scale[d];
      squares += x * x;
    }
    G[t] = -0.5 * (squares + D * kLog2Pi);
  }

  const double ratio = Fa / Fb;
  std::vector<double> ones(n, 1.0), occupancy(S), invL(static_cast<size_t>(S) * D),
      alpha(static_cast<size_t>(S) * D), gammaRho(static_cast<size_t>(S) * D), penalty(S),
      logLik(static_cast<size_t>(n) * S), logPi(S);
  std::vector<double> elbos;
  for (int64_t i = 0; i < maxIterations; ++i) {
    cblas_dgemv(CblasRowMajor, CblasTrans, n, S, 1.0, gamma.data(), S, ones.data(), 1, 0.0,
                occupancy.data(), 1);
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, S, D, n, 1.0, gamma.data(), S, rho.data(),
                D, 0.0, gammaRho.data(), D);
    double sumLogInvL = 0.0, sumInvL = 0.0, sumAlpha2 = 0.0;
    for (int k = 0; k < S; ++k) {
      double c = 0.0;
      for (int d = 0; d < D; ++d) {
        const size_t kd = static_cast<size_t>(k) * D + d;
        const double L = 1.0 + ratio * occupancy[k] * phiFloor[d];
        invL[kd] = L <= 1e-12 ? 1e12 : 1.0 / L;
        alpha[kd] = ratio * invL[kd] * gammaRho[kd];
        c += (invL[kd] + alpha[kd] * alpha[kd]) * phiFloor[d];
        sumLogInvL += std::log(invL[kd]);
        sumInvL += invL[kd];
        sumAlpha2 += alpha[kd] * alpha[kd];
      }
      penalty[k] = c;
    }
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, S, D, 1.0, rho.data(), D, alpha.data(),
                D, 0.0, logLik.data(), S);
    for (int k = 0; k < S; ++k) logPi[k] = std::log(std::max(pi[k], 1e-8));

    double dataTerm = 0.0;
    for (int t = 0; t < n; ++t) {
      double* l = &logLik[static_cast<size_t>(t) * S];
      double* g = &gamma[static_cast<size_t>(t) * S];
      double m = -std::numeric_limits<double>::infinity();
      for (int k = 0; k < S; ++k) {
        l[k] = Fa * (l[k] - 0.5 * penalty[k] + G[t]) + logPi[k];
        m = std::max(m, l[k]);
      }
      double U = 0.0;
      for (int k = 0; k < S; ++k) {
        g[k] = std::exp(l[k] - m);
        U += g[k];
      }
      if (positiveFinite(U)) {
        for (int k = 0; k < S; ++k) g[k] /= U;
        dataTerm += m + std::log(U);
      } else {
        for (int k = 0; k < S; ++k) g[k] = 1.0 / S;
        dataTerm += m;
      }
    }
    cblas_dgemv(CblasRowMajor, CblasTrans, n, S, 1.0, gamma.data(), S, ones.data(), 1, 0.0,
                pi.data(), 1);
    double total = 0.0;
    for (double p : pi) total += p;
    for (double& p : pi) p = positiveFinite(total) ? p / total : 1.0 / S;

    const double elbo =
        dataTerm + 0.5 * Fb * (sumLogInvL - sumInvL - sumAlpha2 + static_cast<double>(S) * D);
    elbos.push_back(elbo);
    if (i > 0 && std::fabs(elbo - elbos[i - 1]) < epsilon) break;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
  if (rhoFeatures.empty()) return emptyOutput();
  const auto D = static_cast<int64_t>(rhoFeatures.front().size());
  if (D == 0) {
    logger.error("VBx received empty feature vectors");
    return emptyOutput();
  }
  platform::SignpostScope signpost("VBx Clustering Algorithm", diarizationSignposter());
  const auto n = static_cast<int64_t>(rhoFeatures.size());
  std::vector<double> phi = psi;
  if (static_cast<int64_t>(phi.size()) != D) {
    logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) +
                   ") mismatches rho dimension (" + std::to_string(D) +
                   "); falling back to identity");
    phi.assign(D, 1.0);
  }
  std::map<int64_t, int64_t> histogram;
  for (int64_t label : initialClusters) ++histogram[label];
  const int64_t S = std::max<int64_t>(1, static_cast<int64_t>(histogram.size()));
  std::string text = "[";
  for (auto it = histogram.begin(); it != histogram.end(); ++it)
    text += (it == histogram.begin() ? "" : ", ") + std::to_string(it->first) + ": " +
            std::to_string(it->second);
  logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + text + "]");

  std::vector<double> X(static_cast<size_t>(n) * D);
  for (int64_t t = 0; t < n; ++t) {
    const auto& row = rhoFeatures[t];
    // Shorter rows are outside the contract; their missing values read as 0.
    for (int64_t d = 0; d < D; ++d) X[t * D + d] = d < static_cast<int64_t>(row.size()) ? row[d] : 0.0;
  }
  std::vector<double> gamma0(static_cast<size_t>(n) * S, 0.0);
  if (initialClusters.empty()) {
    std::fill(gamma0.begin(), gamma0.end(), 1.0 / S);
  } else {
    for (int64_t t = 0; t < n && t < static_cast<int64_t>(initialClusters.size()); ++t)
      gamma0[t * S + std::clamp<int64_t>(initialClusters[t], 0, S - 1)] = 1.0;
  }

  Run run;
  try {
    run = runVBx(X, n, D, phi, gamma0, S, config.vbx.maxIterations, config.vbx.convergenceTolerance,
                 config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
  } catch (const std::exception& e) {
    logger.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
    run = {gamma0, std::vector<double>(S, 1.0 / S), {}};
  }

  VBxOutput out;
  std::vector<int64_t> hard(n, 0);
  for (int64_t t = 0; t < n; ++t) {
    std::vector<double> row(run.gamma.begin() + t * S, run.gamma.begin() + (t + 1) * S);
    int64_t best = 0;
    for (int64_t k = 1; k < S; ++k)
      if (row[k] > row[best]) best = k;
    hard[t] = best;
    out.gamma.push_back(std::move(row));
  }
  if (run.pi.empty()) {
    logger.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger.debug("VBx mixture weights \u2013 min: " + decimalText(*lo) + ", max: " +
                 decimalText(*hi) + ", count: " + std::to_string(S));
  }
  out.pi = std::move(run.pi);
  out.hardClusters = {std::move(hard)};
  out.numClusters = S;
  out.elbos = std::move(run.elbos);
  return out;
}

VBxOutput VBxClustering::refineWithConstraints(
    const std::vector<std::vector<double>>& rhoFeatures,
    const std::vector<std::vector<double>>& trainingEmbeddings,
    const std::vector<int64_t>& initialClusters,
    const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput out = refine(rhoFeatures, initialClusters);
  if (!constraints || (out.numClusters >= constraints->minSpeakers &&
                       out.numClusters <= constraints->maxSpeakers))
    return out;
  const int64_t target =
      out.numClusters < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger.info("Speaker count " + std::to_string(out.numClusters) + " outside bounds [" +
              std::to_string(constraints->minSpeakers) + ", " +
              std::to_string(constraints->maxSpeakers) + "]; re-clustering to " +
              std::to_string(target));
  auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, std::nullopt);
  out.originalClusterCount = out.numClusters;
  out.hardClusters = {std::move(kmeans.clusters)};
  out.centroids = std::move(kmeans.centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  return out;
}

}  // namespace corvane
