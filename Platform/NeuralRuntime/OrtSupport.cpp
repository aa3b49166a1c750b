#include "Platform/NeuralRuntime/OrtSupport.hpp"

#include <malloc.h>

#include <filesystem>
#include <mutex>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn::detail {

std::shared_ptr<Ort::Env> sharedEnv() {
  static std::mutex mutex;
  static std::weak_ptr<Ort::Env> current;
  std::lock_guard lock(mutex);
  if (auto env = current.lock()) return env;
  auto env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "verbatrix");
  // One CPU arena for every session, extended by what a run asks for rather than in doubling
  // regions. Parakeet's encoder on a 15 s window needs 49 MB and then 12 MB at once: doubling
  // reserved a 64 MB region for each and the run touched 112 MB over the weights, against 63 MB
  // here. What one model frees, the next one run reuses; it all goes with the last session.
  const Ort::ArenaCfg arena(0, /*kSameAsRequested*/ 1, -1, -1);
  env->CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
  current = env;
  return env;
}

namespace {

// Graphs whose weights pass this size run without a memory pattern (see sessionOptions).
constexpr std::uintmax_t kPlannedMemoryLimit = 100u << 20;

// The graph file and the external data beside it under the exporters' names, in bytes.
std::uintmax_t weightBytes(const std::filesystem::path& graph) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "_data", ".data"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(graph.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

Ort::SessionOptions sessionOptions(const ModelConfiguration& configuration, std::uintmax_t weights, bool stepwise) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(intraOpThreadCount(configuration));
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Idle workers spin briefly (200 us), then sleep: a decoding step is a run of small kernels, and
  // waking sleeping workers for each costs more than the kernel. The spin stops as soon as a run
  // returns, so that idle workers do not hold cores between runs (a longer spin, 1 ms or the
  // runtime's own, measured no faster).
  options.AddConfigEntry("session.intra_op.allow_spinning", "1");
  options.AddConfigEntry("session.intra_op.spin_duration_us", "200");
  options.AddConfigEntry("session.force_spinning_stop", "1");
  // The CPU arena stays (without it every Whisper decoding step maps and faults in its
  // cross-attention tensors afresh: 2.5x slower steps), the environment's (sharedEnv).
  options.AddConfigEntry("session.use_env_allocators", "1");
  // A memory pattern plans one block for a run's tensors from the first run at a shape. Small
  // graphs run often at one shape need it (the diarizer's segmentation ran 1.27x slower without).
  // For the large ones it only costs memory: it added 36 MB to every later run of Parakeet's
  // encoder, at no gain in speed; with it off and the arena above, Whisper Small's encoder peaks at
  // 580 MB, not 786. A decoder meets the same shapes again at every window: with its pattern, Whisper
  // Small decoded a 10-minute call in 96 s, not 99, at the same peak.
  if (weights > kPlannedMemoryLimit && !stepwise) options.DisableMemPattern();
  return options;
}

// Making a session parses the graph and copies, quantizes and packs its weights, freeing blocks of
// 1-16 MB as it goes. Under glibc's dynamic mmap threshold (raised to the largest block freed) the
// heap takes them and keeps them once freed: 400-450 MB of Parakeet's encoder stay resident. So
// while any session is being made, blocks from 1 MB on are mapped and handed back when freed. Past
// that the threshold is glibc's own upper bound, with the trim threshold it would pair with it:
// runs allocate and free the same sizes step after step, and mapping them afresh each time faults
// them in again (a summary by the language model in the same process took three times the page
// faults under a fixed 1 MB threshold).
constexpr int kLoadingMmapThreshold = 1 << 20;
constexpr int kRunningMmapThreshold = 32 << 20;
constexpr int kRunningTrimThreshold = 2 * kRunningMmapThreshold;

class LoadingAllocation {
 public:
  LoadingAllocation() {
    std::lock_guard lock(mutex());
    if (loading()++ == 0) mallopt(M_MMAP_THRESHOLD, kLoadingMmapThreshold);
  }
  ~LoadingAllocation() {
    std::lock_guard lock(mutex());
    if (--loading() == 0) {
      mallopt(M_MMAP_THRESHOLD, kRunningMmapThreshold);
      mallopt(M_TRIM_THRESHOLD, kRunningTrimThreshold);
    }
  }
  LoadingAllocation(const LoadingAllocation&) = delete;
  LoadingAllocation& operator=(const LoadingAllocation&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex value;
    return value;
  }
  static int& loading() {
    static int value = 0;
    return value;
  }
};

}  // namespace

std::unique_ptr<Ort::Session> openSession(Ort::Env& env, const std::filesystem::path& graph,
                                          const ModelConfiguration& configuration, const std::string& bundleName,
                                          bool stepwise) {
  const LoadingAllocation loading;
  try {
    return std::make_unique<Ort::Session>(env, graph.c_str(), sessionOptions(configuration, weightBytes(graph), stepwise));
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelErrc::kSessionFailed, bundleName + ": " + e.what());
  }
}

std::unique_ptr<Ort::Session> openSession(Ort::Env& env, std::string_view bytes, const std::filesystem::path& folder,
                                          const ModelConfiguration& configuration, const std::string& bundleName) {
  const LoadingAllocation loading;
  try {
    Ort::SessionOptions options = sessionOptions(configuration, bytes.size(), false);
    options.AddConfigEntry("session.model_external_initializers_file_folder_path", folder.c_str());
    return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelErrc::kSessionFailed, bundleName + ": " + e.what());
  }
}

std::vector<Ort::Value> runSession(Ort::Session& session, const char* const* inputNames, const Ort::Value* inputs,
                                   std::size_t inputCount, const char* const* outputNames, std::size_t outputCount,
                                   const std::string& bundleName) {
  std::vector<Ort::Value> outputs;
  for (std::size_t i = 0; i < outputCount; ++i) outputs.emplace_back(nullptr);
  runSession(session, inputNames, inputs, inputCount, outputNames, outputs, bundleName);
  return outputs;
}

void runSession(Ort::Session& session, const char* const* inputNames, const Ort::Value* inputs, std::size_t inputCount,
                const char* const* outputNames, std::vector<Ort::Value>& outputs, const std::string& bundleName) {
  try {
    session.Run(Ort::RunOptions{nullptr}, inputNames, inputs, inputCount, outputNames, outputs.data(), outputs.size());
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelErrc::kRunFailed, bundleName + ": " + e.what());
  }
  for (const auto& value : outputs)
    if (!value) throw ModelError(ModelErrc::kRunFailed, bundleName + ": the graph returned too few outputs");
}

std::vector<GraphTensorInfo> graphTensorInfo(Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<GraphTensorInfo> out;
  auto add = [&](Ort::AllocatedStringPtr name, const Ort::TypeInfo& info, bool overridable) {
    GraphTensorInfo& t = out.emplace_back();
    t.name = name.get();
    t.overridable = overridable;
    t.isTensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
    if (t.isTensor) {
      auto tensor = info.GetTensorTypeAndShapeInfo();
      t.element = tensor.GetElementType();
      t.dims = tensor.GetShape();
    }
  };
  const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < n; ++i) {
    if (inputs) add(session.GetInputNameAllocated(i, allocator), session.GetInputTypeInfo(i), false);
    else add(session.GetOutputNameAllocated(i, allocator), session.GetOutputTypeInfo(i), false);
  }
  if (inputs)
    for (std::size_t i = 0; i < session.GetOverridableInitializerCount(); ++i)
      add(session.GetOverridableInitializerNameAllocated(i, allocator), session.GetOverridableInitializerTypeInfo(i), true);
  return out;
}

GraphCheck::GraphCheck(Ort::Session& session, std::string bundleName)
    : bundleName_(std::move(bundleName)), inputs_(graphTensorInfo(session, true)), outputs_(graphTensorInfo(session, false)) {}

void GraphCheck::mismatch(const std::string& detail) const {
  throw ModelError(ModelErrc::kGraphMismatch, bundleName_ + ": " + detail);
}

const GraphTensorInfo* GraphCheck::find(const std::vector<GraphTensorInfo>& list, const std::string& name) {
  for (const auto& t : list)
    if (t.name == name) return &t;
  return nullptr;
}

const GraphTensorInfo& GraphCheck::check(const std::vector<GraphTensorInfo>& list, const char* what,
                                         const std::string& name,
                                         const std::vector<ONNXTensorElementDataType>& elements,
                                         const std::vector<int64_t>& want) const {
  const GraphTensorInfo* t = find(list, name);
  if (!t) mismatch(std::string("the graph has no ") + what + " \"" + name + "\"");
  bool typed = false;
  for (auto e : elements) typed = typed || (t->isTensor && t->element == e);
  if (!typed) mismatch(std::string("the graph's ") + what + " \"" + name + "\" has an unexpected element type");
  bool fits = t->dims.size() == want.size();
  for (std::size_t i = 0; fits && i < want.size(); ++i) fits = want[i] < 0 || t->dims[i] < 0 || t->dims[i] == want[i];
  if (!fits)
    mismatch(std::string("the graph's ") + what + " \"" + name + "\" is " + shapeText(t->dims) + ", not " + shapeText(want));
  return *t;
}

const GraphTensorInfo& GraphCheck::input(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                         const std::vector<int64_t>& want) const {
  return check(inputs_, "input", name, elements, want);
}

const GraphTensorInfo& GraphCheck::output(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                          const std::vector<int64_t>& want) const {
  return check(outputs_, "output", name, elements, want);
}

std::vector<int64_t> floatOutputShape(const Ort::Value& value, const std::string& bundleName, const std::string& what) {
  if (!value.IsTensor() || value.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw ModelError(ModelErrc::kBadOutput, bundleName + ": " + what + " is not a float32 tensor");
  return value.GetTensorTypeAndShapeInfo().GetShape();
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace platform::nn::detail
