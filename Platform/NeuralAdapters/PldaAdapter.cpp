#include "Platform/NeuralAdapters/PldaAdapter.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/NeuralAdapters/AdapterKinds.hpp"

extern "C" {
// LAPACK (OpenBLAS), column-major.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb, int* info);
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* b,
            const int* ldb, double* w, double* work, const int* lwork, int* info, std::size_t jobzLength,
            std::size_t uploLength);
int openblas_get_num_threads(void);
void openblas_set_num_threads(int threads);
}

namespace platform::nn {
namespace {

// PLDA files come with downloaded models; the published ones are 128 and 256 wide.
constexpr int64_t kMaxDimension = 4096;
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

[[noreturn]] void fail(const std::string& what) { throw NpzError(what); }

const NpyArray& array(const std::map<std::string, NpyArray>& file, const std::string& fileName,
                      const std::string& name, const std::vector<int64_t>& shape) {
  auto it = file.find(name);
  if (it == file.end()) fail(fileName + " has no array \"" + name + "\"");
  if (it->second.shape != shape) {
    std::string want;
    for (auto d : shape) want += (want.empty() ? "" : ", ") + std::to_string(d);
    fail(fileName + ": \"" + name + "\" is not of shape (" + want + ")");
  }
  for (double v : it->second.values)
    if (!std::isfinite(v)) fail(fileName + ": \"" + name + "\" holds a value that is not finite");
  return it->second;
}

int64_t length(const std::map<std::string, NpyArray>& file, const std::string& fileName, const std::string& name) {
  auto it = file.find(name);
  if (it == file.end()) fail(fileName + " has no array \"" + name + "\"");
  if (it->second.shape.size() != 1 || it->second.shape[0] < 1 || it->second.shape[0] > kMaxDimension)
    fail(fileName + ": \"" + name + "\" is not a vector of 1 to " + std::to_string(kMaxDimension) + " values");
  return it->second.shape[0];
}

// The solves below make hundreds of small products: waking a pool of threads for each costs far
// more than the products (seconds against milliseconds on a busy machine), so they run on one.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() : previous_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
  ~SingleThreadedBlas() { openblas_set_num_threads(previous_); }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  int previous_;
};

void normalise(std::vector<double>& v, double length) {
  double sum = 0;
  for (double x : v) sum += x * x;
  if (!(sum > 0)) return;
  const double scale = length / std::sqrt(sum);
  for (double& x : v) x *= scale;
}

}  // namespace

std::vector<double> PldaProjection::rho(const float* embedding) const {
  std::vector<double> centred(static_cast<std::size_t>(embeddingSize));
  for (int64_t i = 0; i < embeddingSize; ++i) centred[i] = embedding[i] - mean1[i];
  normalise(centred, std::sqrt(static_cast<double>(embeddingSize)));
  std::vector<double> x(static_cast<std::size_t>(dimension));
  for (int64_t j = 0; j < dimension; ++j) x[j] = -mean2[j];
  for (int64_t i = 0; i < embeddingSize; ++i)
    for (int64_t j = 0; j < dimension; ++j) x[j] += lda[i * dimension + j] * centred[i];
  normalise(x, std::sqrt(static_cast<double>(dimension)));
  for (int64_t j = 0; j < dimension; ++j) x[j] -= mu[j];
  std::vector<double> out(static_cast<std::size_t>(dimension), 0.0);
  for (int64_t r = 0; r < dimension; ++r)
    for (int64_t c = 0; c < dimension; ++c) out[r] += transform[r * dimension + c] * x[c];
  return out;
}

PldaProjection derivePlda(const std::map<std::string, NpyArray>& xvecTransform,
                          const std::map<std::string, NpyArray>& plda) {
  const std::string xf = "xvec_transform.npz", pf = "plda.npz";
  PldaProjection p;
  p.embeddingSize = length(xvecTransform, xf, "mean1");
  p.dimension = length(xvecTransform, xf, "mean2");
  const int64_t e = p.embeddingSize, l = p.dimension;
  p.mean1 = array(xvecTransform, xf, "mean1", {e}).values;
  p.mean2 = array(xvecTransform, xf, "mean2", {l}).values;
  p.lda = array(xvecTransform, xf, "lda", {e, l}).values;
  p.mu = array(plda, pf, "mu", {l}).values;
  const std::vector<double>& tr = array(plda, pf, "tr", {l, l}).values;
  const std::vector<double>& psi = array(plda, pf, "psi", {l}).values;
  for (double v : psi)
    if (!(v > 0)) fail(pf + ": \"psi\" holds a variance that is not positive");

  const SingleThreadedBlas oneThread;
  // M = inv(tr): handed to LAPACK row-major, the solve sees tr^T and returns M^T column-major,
  // which is M row-major.
  const int n = static_cast<int>(l);
  std::vector<double> a = tr, m(static_cast<std::size_t>(l * l), 0.0);
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i) * n + i] = 1.0;
  std::vector<int> pivots(static_cast<std::size_t>(n));
  int info = 0;
  dgesv_(&n, &n, a.data(), &n, pivots.data(), m.data(), &n, &info);
  if (info != 0) fail(pf + ": \"tr\" is singular");

  // W = inv(tr^T tr) = M M^T and B = inv(tr^T diag(1/psi) tr) = M diag(psi) M^T.
  std::vector<double> w(static_cast<std::size_t>(l * l)), b(static_cast<std::size_t>(l * l));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double sw = 0, sb = 0;
      for (int k = 0; k < n; ++k) {
        const double product = m[static_cast<std::size_t>(i) * n + k] * m[static_cast<std::size_t>(j) * n + k];
        sw += product;
        sb += product * psi[k];
      }
      w[i * n + j] = w[j * n + i] = sw;
      b[i * n + j] = b[j * n + i] = sb;
    }

  const int itype = 1;
  std::vector<double> lambda(static_cast<std::size_t>(n));
  int lwork = -1;
  double query = 0;
  dsygv_(&itype, "V", "U", &n, b.data(), &n, w.data(), &n, lambda.data(), &query, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsygv_(&itype, "V", "U", &n, b.data(), &n, w.data(), &n, lambda.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) fail(pf + ": the PLDA covariances are not positive definite");

  p.psi.resize(static_cast<std::size_t>(l));
  p.transform.resize(static_cast<std::size_t>(l * l));
  for (int r = 0; r < n; ++r) {
    const int source = n - 1 - r;  // descending eigenvalues
    p.psi[r] = lambda[source];
    const double* v = b.data() + static_cast<std::size_t>(source) * n;  // column `source`
    int largest = 0;
    for (int c = 1; c < n; ++c)
      if (std::fabs(v[c]) > std::fabs(v[largest])) largest = c;
    const double sign = v[largest] < 0 ? -1.0 : 1.0;
    for (int c = 0; c < n; ++c) p.transform[static_cast<std::size_t>(r) * n + c] = sign * v[c];
  }
  return p;
}

PldaProjection derivePlda(const std::string& xvecTransformNpz, const std::string& pldaNpz) {
  return derivePlda(readNpz(xvecTransformNpz), readNpz(pldaNpz));
}

namespace detail {
namespace {

class PldaAdapter final : public ModelAdapter {
 public:
  explicit PldaAdapter(const AdapterContext& context) : bundleName_(context.bundleName), description_(context.declared) {
    const auto& d = description_;
    if (d.inputNames.size() != 1 || d.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "the PLDA projection takes one input and gives one output");
    input_ = d.inputNames[0];
    output_ = d.outputNames[0];
    if (context.output(output_).multiArrayConstraint.dataType != MultiArrayDataType::float32)
      context.fail(ModelErrc::kBadDescriptor, "the PLDA projection's output must be float32");
    const std::string transform = context.textOption("transform", "xvec_transform.npz");
    const std::string plda = context.textOption("plda", "plda.npz");
    try {
      projection_ = derivePlda(context.readFile(transform, kMaxFileBytes), context.readFile(plda, kMaxFileBytes));
    } catch (const NpzError& e) {
      context.fail(ModelErrc::kGraphMismatch, e.what());
    }
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& in = inputs.at(input_);
    const int64_t e = projection_.embeddingSize, l = projection_.dimension;
    if (in.shape().empty() || in.shape().back() != e)
      throw ModelError(ModelErrc::kBadInput, bundleName_ + ": \"" + input_ + "\" " + in.shapeString() +
                                                 " does not hold embeddings of " + std::to_string(e));
    const int64_t batch = in.count() / e;
    const std::vector<float> x = in.toFloatVector();
    MultiArray out({batch, l}, MultiArrayDataType::float32);
    float* rows = out.data<float>();
    for (int64_t b = 0; b < batch; ++b) {
      const auto rho = projection_.rho(x.data() + b * e);
      std::transform(rho.begin(), rho.end(), rows + b * l, [](double v) { return static_cast<float>(v); });
    }
    return {out};
  }

 private:
  std::string bundleName_, input_, output_;
  ModelDescription description_;
  PldaProjection projection_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makePldaAdapter(const AdapterContext& context) {
  return std::make_unique<PldaAdapter>(context);
}

}  // namespace detail
}  // namespace platform::nn
