// A published token-embedding graph: the whole table it looks up (TokenEmbeddingTable.hpp), and
// the adapter "token-embedding" that serves it as a model, "input_ids" [1, S] -> "embeddings"
// [1, S, d]. Both bind the graph by role, since exporters name its tensors differently: its one
// integer input, its first output.

#include <onnx/onnx_pb.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>

#include "Platform/NeuralAdapters/AdapterKinds.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"
#include "Platform/NeuralAdapters/TokenEmbeddingTable.hpp"

namespace platform::nn {
namespace {

constexpr int64_t kMaxRows = int64_t{1} << 21;
constexpr int64_t kMaxWidth = int64_t{1} << 16;
constexpr int64_t kMaxValues = int64_t{1} << 28;
constexpr int64_t kBlockRows = 1024;
constexpr int64_t kMaxIdsPerCall = 512;

// `where` names the file, or is empty.
[[noreturn]] void mismatch(const std::string& where, const std::string& what) {
  throw ModelError(ModelErrc::kGraphMismatch, (where.empty() ? "" : where + ": ") + "the token-embedding graph " + what);
}

EmbeddingTableShape shapeOf(const onnx::ModelProto& model, const std::string& where) {
  const auto mismatch = [&](const std::string& what) { platform::nn::mismatch(where, what); };
  if (!model.has_graph()) mismatch("is not an ONNX model");
  const onnx::GraphProto& graph = model.graph();
  std::map<std::string, const onnx::TensorProto*> constants;
  for (const auto& t : graph.initializer()) constants.emplace(t.name(), &t);
  std::map<std::string, const onnx::NodeProto*> producers;
  for (const auto& node : graph.node()) {
    for (const auto& out : node.output()) producers.emplace(out, &node);
    if (node.op_type() == "Constant" && node.output_size() == 1)
      for (const auto& a : node.attribute())
        if (a.name() == "value" && a.has_t()) constants.emplace(node.output(0), &a.t());
  }
  std::string ids;
  for (const auto& input : graph.input()) {
    if (constants.count(input.name())) continue;
    const auto type = input.type().tensor_type().elem_type();
    if (type != onnx::TensorProto::INT64 && type != onnx::TensorProto::INT32) continue;
    if (!ids.empty()) mismatch("takes two integer inputs");
    ids = input.name();
  }
  if (ids.empty()) mismatch("takes no token ids");

  // From the ids through nodes that only reshape or cast them to the Gather that looks them up.
  static const std::set<std::string> passIds = {"Cast", "Reshape", "Unsqueeze", "Squeeze", "Identity", "Flatten"};
  const onnx::NodeProto* gather = nullptr;
  std::string tensor = ids;
  for (int steps = 0; !gather && steps <= graph.node_size(); ++steps) {
    const onnx::NodeProto* next = nullptr;
    for (const auto& node : graph.node()) {
      if (node.op_type() == "Gather" && node.input_size() == 2 && node.input(1) == tensor) gather = &node;
      else if (passIds.count(node.op_type()) && node.input_size() >= 1 && node.input(0) == tensor && node.output_size() >= 1)
        next = &node;
      if (gather) break;
    }
    if (gather) break;
    if (!next) mismatch("looks up its ids with no Gather");
    tensor = next->output(0);
  }
  if (!gather) mismatch("looks up its ids with no Gather");
  for (const auto& a : gather->attribute())
    if (a.name() == "axis" && a.i() != 0) mismatch("gathers along axis " + std::to_string(a.i()) + ", not the table's rows");

  // Back from the Gather's data through dequantization and casts to the stored table.
  static const std::set<std::string> passTable = {"DequantizeLinear", "Cast", "Identity"};
  std::string data = gather->input(0);
  for (int steps = 0; !constants.count(data); ++steps) {
    auto it = producers.find(data);
    if (steps > graph.node_size() || it == producers.end() || !passTable.count(it->second->op_type()) ||
        it->second->input_size() < 1)
      mismatch("looks its ids up in \"" + data + "\", which is not a stored table");
    data = it->second->input(0);
  }
  const onnx::TensorProto& table = *constants.at(data);
  if (table.dims_size() != 2) mismatch("has a table \"" + data + "\" of " + std::to_string(table.dims_size()) + " dimensions");
  const EmbeddingTableShape shape{table.dims(0), table.dims(1)};
  if (shape.rows < 1 || shape.rows > kMaxRows || shape.width < 1 || shape.width > kMaxWidth ||
      shape.rows * shape.width > kMaxValues)
    mismatch("has a table \"" + data + "\" of a size we do not take");
  return shape;
}

std::string bundleNameOf(const std::filesystem::path& graph) { return graph.filename().string(); }

}  // namespace

namespace detail {
namespace {

// The graph bound by role: its one integer input (ids of rank 1 or 2) and its first output.
class TokenEmbeddingGraph {
 public:
  TokenEmbeddingGraph(const std::filesystem::path& graph, const ModelConfiguration& configuration, std::string bundleName)
      : bundleName_(std::move(bundleName)) {
    std::error_code error;
    const auto size = std::filesystem::file_size(graph, error);
    if (error) throw ModelError(ModelErrc::kGraphMissing, bundleName_ + ": no " + graph.filename().string());
    if (size > static_cast<std::uintmax_t>(INT_MAX))
      throw ModelError(ModelErrc::kGraphMismatch, bundleName_ + ": the token-embedding graph is too large to read");
    {
      onnx::ModelProto model;
      std::ifstream in(graph, std::ios::binary);
      if (!model.ParseFromIstream(&in)) mismatch(bundleName_, "is not an ONNX model");
      shape_ = shapeOf(model, bundleName_);
    }
    env_ = sharedEnv();
    session_ = openSession(*env_, graph, configuration, bundleName_);
    const GraphCheck check(*session_, bundleName_);
    for (const auto& t : graphTensorInfo(*session_, true)) {
      if (t.overridable) continue;
      if (!inputName_.empty()) check.mismatch("the token-embedding graph takes \"" + inputName_ + "\" and \"" + t.name + "\"");
      inputName_ = t.name;
      idsAreInt64_ = t.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
      if (!t.isTensor || (!idsAreInt64_ && t.element != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) ||
          (t.dims.size() != 1 && t.dims.size() != 2))
        check.mismatch("the token-embedding graph's input \"" + t.name + "\" is no list of token ids");
      idsRank_ = t.dims.size();
    }
    if (inputName_.empty()) check.mismatch("the token-embedding graph takes no input");
    const auto outputs = graphTensorInfo(*session_, false);
    if (outputs.empty()) check.mismatch("the token-embedding graph has no output");
    outputName_ = outputs.front().name;
  }

  const EmbeddingTableShape& shape() const { return shape_; }

  // The rows of `ids` (each below shape().rows), row-major.
  std::vector<float> rows(const std::vector<int64_t>& ids) const {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const auto count = static_cast<int64_t>(ids.size());
    std::vector<int64_t> shape = idsRank_ == 1 ? std::vector<int64_t>{count} : std::vector<int64_t>{1, count};
    std::vector<int64_t> ids64 = ids;
    std::vector<int32_t> ids32(ids.begin(), ids.end());
    Ort::Value input = idsAreInt64_
                           ? Ort::Value::CreateTensor<int64_t>(memory, ids64.data(), ids64.size(), shape.data(), shape.size())
                           : Ort::Value::CreateTensor<int32_t>(memory, ids32.data(), ids32.size(), shape.data(), shape.size());
    const char* in = inputName_.c_str();
    const char* out = outputName_.c_str();
    std::vector<Ort::Value> outputs = runSession(*session_, &in, &input, 1, &out, 1, bundleName_);
    const auto got = floatOutputShape(outputs[0], bundleName_, outputName_);
    int64_t values = 1;
    for (int64_t size : got) values *= size;
    if (got.empty() || got.back() != shape_.width || values != count * shape_.width)
      throw ModelError(ModelErrc::kBadOutput, bundleName_ + ": " + outputName_ + " came back as " + shapeText(got) + " for " +
                                                  std::to_string(count) + " ids of rows of " + std::to_string(shape_.width));
    const float* data = outputs[0].GetTensorData<float>();
    return std::vector<float>(data, data + values);
  }

 private:
  std::string bundleName_;
  EmbeddingTableShape shape_;
  std::shared_ptr<Ort::Env> env_;
  std::unique_ptr<Ort::Session> session_;
  std::string inputName_;
  std::string outputName_;
  bool idsAreInt64_ = true;
  std::size_t idsRank_ = 2;
};

class TokenEmbedding final : public ModelAdapter {
 public:
  explicit TokenEmbedding(const AdapterContext& context) : graph_(context.graph(), context.configuration, context.bundleName) {
    const int64_t width = graph_.shape().width;
    declareFeature(description_, true, "input_ids", MultiArrayDataType::int32, {1, 1}, {{1, 1}, {1, kMaxIdsPerCall}});
    declareFeature(description_, false, "embeddings", MultiArrayDataType::float32, {1, 1, width});
  }

  const ModelDescription& description() const override { return description_; }

  std::vector<MultiArray> predict(const Arrays& inputs) const override {
    const MultiArray& array = inputs.at("input_ids");
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < array.count(); ++i) {
      const auto id = static_cast<int64_t>(array.at(i));
      if (id < 0 || id >= graph_.shape().rows)
        throw ModelError(ModelErrc::kBadInput, "input_ids holds " + std::to_string(id) + ", outside the table's " +
                                                   std::to_string(graph_.shape().rows) + " rows");
      ids.push_back(id);
    }
    const std::vector<float> rows = graph_.rows(ids);
    MultiArray out({1, array.count(), graph_.shape().width}, MultiArrayDataType::float32);
    std::copy(rows.begin(), rows.end(), out.data<float>());
    return {out};
  }

 private:
  TokenEmbeddingGraph graph_;
  ModelDescription description_;
};

}  // namespace

std::unique_ptr<const ModelAdapter> makeTokenEmbedding(const AdapterContext& context) {
  context.requireNoDeclaredFeatures();
  return std::make_unique<TokenEmbedding>(context);
}

}  // namespace detail

EmbeddingTableShape embeddingTableShape(std::string_view graphBytes) {
  onnx::ModelProto model;
  if (graphBytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !model.ParseFromArray(graphBytes.data(), static_cast<int>(graphBytes.size())))
    mismatch({}, "is not an ONNX model");
  return shapeOf(model, {});
}

void readEmbeddingTable(const std::filesystem::path& graph, const std::function<void(const EmbeddingTableShape&)>& begin,
                        const std::function<void(std::span<const float>)>& rows) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  const detail::TokenEmbeddingGraph lookup(graph, configuration, bundleNameOf(graph));
  const EmbeddingTableShape shape = lookup.shape();
  begin(shape);
  std::vector<int64_t> ids;
  for (int64_t first = 0; first < shape.rows; first += kBlockRows) {
    ids.clear();
    for (int64_t id = first; id < std::min(shape.rows, first + kBlockRows); ++id) ids.push_back(id);
    const std::vector<float> block = lookup.rows(ids);
    rows(block);
  }
}

}  // namespace platform::nn
