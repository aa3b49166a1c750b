#pragma once
// The speaker-embedding PLDA as VBx clustering wants it, derived once from the published
// parameters: xvec_transform.npz (mean1 [E], mean2 [L], lda [E, L]) and plda.npz (mu [L],
// tr [L, L], psi [L]).
//
// With W = inv(tr^T tr) and B = inv(tr^T diag(1/psi) tr), the generalised eigenproblem
// B v = lambda W v (vectors scaled so that v^T W v = 1) gives, in descending order of lambda, the
// prior variances psi' (the lambdas) and the rows of the projection T' (the vectors). The psi
// stored in plda.npz is not the one VBx needs. Each vector's sign is fixed so that its largest
// component is positive: a dimension's sign changes nothing in VBx, and a fixed one keeps the
// projection the same on every machine.
//
//   xvec(x) = sqrt(L) l2(lda^T (sqrt(E) l2(x - mean1)) - mean2)
//   rho(x)  = T' (xvec(x) - mu)
//
// rho is not scaled by sqrt(psi'): VBx does that itself.
//
// The "plda-rho" adapter: input [batch, E] -> output [batch, L], float32; options "transform" and
// "plda" name the two files in the bundle (defaults "xvec_transform.npz" and "plda.npz").

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/NpzArchive.hpp"

namespace platform::nn {

struct PldaProjection {
  int64_t embeddingSize = 0;    // E
  int64_t dimension = 0;        // L
  std::vector<double> mean1;    // E
  std::vector<double> mean2;    // L
  std::vector<double> lda;      // E x L, row-major
  std::vector<double> mu;       // L
  std::vector<double> transform;  // T': L x L, row-major
  std::vector<double> psi;      // psi': L, descending

  // rho of one embedding of E values.
  std::vector<double> rho(const float* embedding) const;
};

// Throws NpzError naming a missing or misshapen array, or a PLDA that is not positive definite.
PldaProjection derivePlda(const std::map<std::string, NpyArray>& xvecTransform,
                          const std::map<std::string, NpyArray>& plda);

// The same from the two files' bytes.
PldaProjection derivePlda(const std::string& xvecTransformNpz, const std::string& pldaNpz);

}  // namespace platform::nn
