// The start latent of the published flow-LM graph, read from the graph file. The model's bytes are
// walked field by field: the graph's nodes are parsed one at a time and an initializer only when it
// is the one wanted, so a graph of several hundred MB is read without a second copy of its weights.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "Platform/NeuralAdapters/OnnxTensors.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace platform::nn::pockettts {
namespace {

using google::protobuf::io::CodedInputStream;

// Field numbers of onnx.proto.
constexpr int kModelGraph = 7;
constexpr int kGraphNode = 1;
constexpr int kGraphInitializer = 5;
constexpr int kGraphInput = 11;
constexpr int kTensorName = 8;
constexpr int kValueInfoName = 1;
// More values than any latent has: a constant this large is not the one looked for.
constexpr int64_t kMaxLatentValues = 1 << 16;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Calls `visit(field, bytes)` for every length-delimited field of the message in `data` and skips
// the others; fails on bytes that are no protobuf message.
void forEachField(std::string_view data, const std::function<void(int, std::string_view)>& visit) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) fail("the graph file is too large");
  CodedInputStream in(reinterpret_cast<const google::protobuf::uint8*>(data.data()), static_cast<int>(data.size()));
  in.SetTotalBytesLimit(INT_MAX);
  const auto broken = [] { fail("the file is not an ONNX model"); };
  while (in.CurrentPosition() < static_cast<int>(data.size())) {
    const google::protobuf::uint32 tag = in.ReadTag();
    if (tag == 0) broken();
    const int field = static_cast<int>(tag >> 3);
    google::protobuf::uint64 skipped64 = 0;
    google::protobuf::uint32 skipped32 = 0;
    switch (tag & 7) {
      case 0:
        if (!in.ReadVarint64(&skipped64)) broken();
        break;
      case 1:
        if (!in.ReadLittleEndian64(&skipped64)) broken();
        break;
      case 5:
        if (!in.ReadLittleEndian32(&skipped32)) broken();
        break;
      case 2: {
        google::protobuf::uint32 length = 0;
        if (!in.ReadVarint32(&length)) broken();
        const auto at = static_cast<std::size_t>(in.CurrentPosition());
        if (length > data.size() - at) broken();
        const std::string_view bytes = data.substr(at, length);
        if (!in.Skip(static_cast<int>(length))) broken();
        visit(field, bytes);
        break;
      }
      default:
        broken();
    }
  }
}

// The first string field `number` of a message, or "".
std::string stringField(std::string_view message, int number) {
  std::string out;
  bool found = false;
  forEachField(message, [&](int field, std::string_view bytes) {
    if (!found && field == number) {
      out = std::string(bytes);
      found = true;
    }
  });
  return out;
}

class LazyGraph {
 public:
  explicit LazyGraph(std::string_view model) {
    std::string_view graph;
    bool found = false;
    forEachField(model, [&](int field, std::string_view bytes) {
      if (field == kModelGraph) {
        graph = bytes;
        found = true;
      }
    });
    if (!found) fail("the file is not an ONNX model");
    forEachField(graph, [&](int field, std::string_view bytes) {
      if (field == kGraphNode) {
        onnx::NodeProto& node = nodes_.emplace_back();
        if (!node.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) fail("a node of the graph is unreadable");
      } else if (field == kGraphInitializer) {
        initializers_.emplace(stringField(bytes, kTensorName), bytes);
      } else if (field == kGraphInput) {
        inputs_.push_back(stringField(bytes, kValueInfoName));
      }
    });
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      for (const auto& out : nodes_[i].output()) producer_.emplace(out, i);
  }

  bool hasInput(const std::string& name) const {
    for (const auto& in : inputs_)
      if (in == name && !initializers_.count(name)) return true;
    return false;
  }
  const std::vector<onnx::NodeProto>& nodes() const { return nodes_; }
  const std::map<std::string, std::string_view>& initializers() const { return initializers_; }

  // Back from `tensor` through nodes that keep its values and change only their layout or type.
  std::string root(std::string tensor) const {
    static const std::set<std::string> keeping = {"Identity", "Reshape", "Flatten", "Squeeze",
                                                  "Unsqueeze", "Expand",  "Cast"};
    for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
      auto it = producer_.find(tensor);
      if (it == producer_.end()) break;
      const onnx::NodeProto& node = nodes_[it->second];
      if (!keeping.count(node.op_type()) || node.input_size() < 1) break;
      tensor = node.input(0);
    }
    return tensor;
  }

  // The initializer or Constant node value named `tensor`, if it is one.
  std::optional<onnx::TensorProto> constant(const std::string& tensor) const {
    onnx::TensorProto out;
    if (auto it = initializers_.find(tensor); it != initializers_.end()) {
      if (!out.ParseFromArray(it->second.data(), static_cast<int>(it->second.size())))
        fail("the initializer \"" + tensor + "\" is unreadable");
      return out;
    }
    auto it = producer_.find(tensor);
    if (it == producer_.end() || nodes_[it->second].op_type() != "Constant") return std::nullopt;
    for (const auto& a : nodes_[it->second].attribute())
      if (a.name() == "value" && a.has_t()) return a.t();
    return std::nullopt;
  }

 private:
  std::vector<onnx::NodeProto> nodes_;
  std::map<std::string, std::string_view> initializers_;
  std::vector<std::string> inputs_;
  std::map<std::string, std::size_t> producer_;
};

std::vector<float> latentValues(const onnx::TensorProto& tensor, const std::string& what, std::size_t width) {
  std::vector<float> values = detail::tensorFloats(tensor, what, kMaxLatentValues);
  if (values.size() != width)
    fail(what + " holds " + std::to_string(values.size()) + " values, not the " + std::to_string(width) + " of a latent");
  return values;
}

}  // namespace

StartLatent readStartLatent(std::string_view graphBytes, const std::string& sequenceInput, std::size_t width) {
  const LazyGraph graph(graphBytes);
  if (!graph.hasInput(sequenceInput)) fail("the graph has no input \"" + sequenceInput + "\"");

  // where(isnan(sequence), latent, sequence), however the export spells its reshapes.
  std::set<std::string> nanTests;
  for (const auto& node : graph.nodes())
    if (node.op_type() == "IsNaN" && node.input_size() == 1 && node.output_size() == 1 &&
        graph.root(node.input(0)) == sequenceInput)
      nanTests.insert(node.output(0));
  for (const auto& node : graph.nodes()) {
    if (node.op_type() != "Where" || node.input_size() != 3 || !nanTests.count(graph.root(node.input(0)))) continue;
    if (graph.root(node.input(2)) != sequenceInput) continue;
    const std::string source = graph.root(node.input(1));
    if (auto constant = graph.constant(source))
      return {latentValues(*constant, "the start latent \"" + source + "\"", width), true};
  }

  for (const auto& [name, bytes] : graph.initializers()) {
    if (name != "bos_emb" && !name.ends_with(".bos_emb")) continue;
    return {latentValues(*graph.constant(name), "the initializer \"" + name + "\"", width), false};
  }
  fail("the graph neither puts a constant where \"" + sequenceInput +
       "\" is NaN nor holds an initializer \"bos_emb\"");
}

StartLatent readStartLatent(const std::filesystem::path& graphFile, const std::string& sequenceInput, std::size_t width) {
  const int fd = ::open(graphFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(graphFile.filename().string() + " cannot be opened");
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) fail(graphFile.filename().string() + " cannot be read");
  struct Unmap {
    void* at;
    std::size_t size;
    ~Unmap() { ::munmap(at, size); }
  } unmap{mapped, static_cast<std::size_t>(info.st_size)};
  return readStartLatent(std::string_view(static_cast<const char*>(mapped), unmap.size), sequenceInput, width);
}

}  // namespace platform::nn::pockettts
