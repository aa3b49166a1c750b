#include "Platform/NeuralRuntime/OrtSupport.hpp"

#include <mutex>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn::detail {

std::shared_ptr<Ort::Env> sharedEnv() {
  static std::mutex mutex;
  static std::weak_ptr<Ort::Env> current;
  std::lock_guard lock(mutex);
  if (auto env = current.lock()) return env;
  auto env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "verbatrix");
  current = env;
  return env;
}

std::unique_ptr<Ort::Session> openSession(Ort::Env& env, const std::filesystem::path& graph,
                                          const ModelConfiguration& configuration, const std::string& bundleName) {
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(intraOpThreadCount(configuration));
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Several models run side by side (segmentation next to embedding, say): idle worker threads
    // must sleep rather than spin on cores another model needs.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return std::make_unique<Ort::Session>(env, graph.c_str(), options);
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelErrc::kSessionFailed, bundleName + ": " + e.what());
  }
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

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace platform::nn::detail
