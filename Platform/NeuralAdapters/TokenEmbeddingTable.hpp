#pragma once
// The table a published token-embedding graph looks up (token ids in, one row of floats per id
// out), for callers that keep the table themselves rather than run the graph per token.
//
// The rows are what the graph computes for each id, run over every id in blocks, so a table stored
// as int8 rows with their scales comes out as the graph dequantizes it. Only the row count is read
// from the graph's nodes: the first size of the table that its lookup (a Gather along axis 0 at the
// ids) reads, an initializer or one dequantized or cast from one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace platform::nn {

struct EmbeddingTableShape {
  int64_t rows = 0;
  int64_t width = 0;
  bool operator==(const EmbeddingTableShape&) const = default;
};

// The table's shape from a serialised ONNX model. Throws ModelError(kGraphMismatch) saying what is
// missing when the bytes are no such graph.
EmbeddingTableShape embeddingTableShape(std::string_view graphBytes);

// Runs the graph file over ids 0 ... rows - 1: `begin` first, once, with the shape, then `rows`
// with consecutive blocks of whole rows, row-major, in id order. Throws ModelError
// (kGraphMismatch, kSessionFailed, kRunFailed, kBadOutput).
void readEmbeddingTable(const std::filesystem::path& graph, const std::function<void(const EmbeddingTableShape&)>& begin,
                        const std::function<void(std::span<const float>)>& rows);

}  // namespace platform::nn
