#include "MLX/Safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "MLX/Ops.hpp"

namespace mlx {
namespace {

constexpr uint64_t kMaxHeader = 100'000'000;

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kSafetensors, "[load_safetensors] " + text); }

bool dtypeFromString(const std::string& s, Dtype& t) {
  static const std::map<std::string, Dtype> table = {
      {"F32", Dtype::Float32}, {"F16", Dtype::Float16}, {"BF16", Dtype::BFloat16}, {"I32", Dtype::Int32},
      {"I64", Dtype::Int64},   {"U32", Dtype::UInt32},  {"U8", Dtype::UInt8},      {"BOOL", Dtype::Bool},
      {"F8_E4M3", Dtype::UInt8}, {"F8_E8M0", Dtype::UInt8}};
  auto it = table.find(s);
  if (it == table.end()) return false;
  t = it->second;
  return true;
}

const char* dtypeToString(Dtype t) {
  switch (t) {
    case Dtype::Float32: return "F32";
    case Dtype::Float16: return "F16";
    case Dtype::BFloat16: return "BF16";
    case Dtype::Int32: return "I32";
    case Dtype::Int64: return "I64";
    case Dtype::UInt32: return "U32";
    case Dtype::UInt8: return "U8";
    case Dtype::Bool: return "BOOL";
  }
  return "?";
}

// Parses and checks the header; calls make(name, dtype, shape, begin) for each tensor, where
// `begin` is the byte offset from the file start and the byte range is known to lie in the file.
template <class Make>
std::map<std::string, std::string> parse(const uint8_t* bytes, uint64_t fileSize, Make make) {
  if (fileSize < 8) fail("The file is only " + std::to_string(fileSize) + " bytes long; it has no header length.");
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | bytes[i];
  if (h == 0 || h >= kMaxHeader) fail("Invalid json header length " + std::to_string(h));
  if (fileSize - 8 < h)
    fail("The JSON header is " + std::to_string(h) + " bytes long but the file is only " + std::to_string(fileSize) +
         " bytes. Perhaps an incomplete download or corrupt file?");
  nlohmann::json header = nlohmann::json::parse(bytes + 8, bytes + 8 + h, nullptr, false);
  if (header.is_discarded() || !header.is_object()) fail("Invalid json metadata");
  const uint64_t dataStart = 8 + h;
  std::map<std::string, std::string> metadata;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "__metadata__") {
      if (v.is_null()) continue;
      if (!v.is_object()) fail("Invalid __metadata__: expected an object of strings");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) fail("Invalid __metadata__ value for '" + m.key() + "': expected a string");
        metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    if (!v.is_object() || !v.contains("dtype") || !v.contains("shape") || !v.contains("data_offsets"))
      fail("Tensor '" + key + "' needs dtype, shape and data_offsets");
    const auto& jd = v["dtype"];
    const auto& js = v["shape"];
    const auto& jo = v["data_offsets"];
    if (!jd.is_string()) fail("Tensor '" + key + "' has a dtype that is not a string");
    Dtype t;
    if (!dtypeFromString(jd.get<std::string>(), t))
      throw Error(MlxErrc::kSafetensors, "[safetensor] unsupported dtype " + jd.get<std::string>());
    if (!js.is_array()) fail("Tensor '" + key + "' has a shape that is not a list");
    Shape shape;
    uint64_t elements = 1;
    for (const auto& d : js) {
      if (!d.is_number_unsigned()) fail("Tensor '" + key + "' has an invalid dimension in its shape");
      uint64_t dim = d.get<uint64_t>();
      if (dim > (uint64_t{1} << 40) || __builtin_mul_overflow(elements, dim, &elements))
        fail("Tensor '" + key + "' has a shape too large to address");
      shape.push_back(static_cast<int64_t>(dim));
    }
    if (!jo.is_array() || jo.size() != 2 || !jo[0].is_number_unsigned() || !jo[1].is_number_unsigned())
      fail("Tensor '" + key + "' needs data_offsets of two non-negative integers");
    const uint64_t b = jo[0].get<uint64_t>(), e = jo[1].get<uint64_t>();
    uint64_t want;
    if (__builtin_mul_overflow(elements, static_cast<uint64_t>(itemSize(t)), &want))
      fail("Tensor '" + key + "' has a shape too large to address");
    if (e < b || e - b != want)
      fail("Tensor '" + key + "' invalid data offsets (" + std::to_string(b) + ", " + std::to_string(e) +
           "). Expecting " + std::to_string(want) + " bytes.");
    if (e > fileSize - dataStart)
      fail("Tensor '" + key + "' data offsets (" + std::to_string(b) + ", " + std::to_string(e) +
           ") exceeding the size of the file.");
    make(key, t, std::move(shape), dataStart + b);
  }
  return metadata;
}

}  // namespace

SafetensorsContents loadSafetensors(std::span<const uint8_t> bytes) {
  SafetensorsContents out;
  out.metadata = parse(bytes.data(), bytes.size(), [&](const std::string& name, Dtype t, Shape shape, uint64_t begin) {
    out.arrays[name] = Array::fromBytes(bytes.data() + begin, std::move(shape), t);
  });
  return out;
}

SafetensorsContents loadSafetensors(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("Failed to open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("Failed to open " + path.string() + ": not a regular file");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    fail("The file is only " + std::to_string(size) + " bytes long; it has no header length.");
  }
  // Private writable mapping: arrays may be written into (copy-on-write), the file never changes.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) fail("Failed to map " + path.string());
  std::shared_ptr<const void> mapping(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
  auto storage = Storage::borrow(p, size, mapping);
  SafetensorsContents out;
  const auto* bytes = static_cast<const uint8_t*>(p);
  out.metadata = parse(bytes, size, [&](const std::string& name, Dtype t, Shape shape, uint64_t begin) {
    const size_t item = itemSize(t);
    if (begin % item == 0) {
      Strides strides = rowMajorStrides(shape);
      out.arrays[name] = Array::view(storage, std::move(shape), std::move(strides), static_cast<int64_t>(begin / item), t);
    } else {
      out.arrays[name] = Array::fromBytes(bytes + begin, std::move(shape), t);
    }
  });
  return out;
}

void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata) {
  if (path.extension() != ".safetensors")
    throw Error(MlxErrc::kSafetensors, "[save_safetensors] The file name must end in .safetensors: " + path.string());
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = metadata.empty() ? nlohmann::json(nullptr) : nlohmann::json(metadata);
  uint64_t offset = 0;
  std::vector<Array> blobs;
  for (const auto& [name, a] : arrays) {
    if (name == "__metadata__") throw Error(MlxErrc::kSafetensors, "[save_safetensors] '__metadata__' is not a tensor name");
    Array c = contiguous(a);  // throws for unallocated arrays
    const uint64_t n = c.nbytes();
    header[name] = {{"dtype", dtypeToString(c.dtype())}, {"shape", c.shape()}, {"data_offsets", {offset, offset + n}}};
    offset += n;
    blobs.push_back(c);
  }
  std::string text = header.dump();
  // Spaces after the JSON align the data section to 8 bytes, so that readers can map it in place.
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  std::filesystem::path tmp = path;
  tmp += ".partial";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw Error(MlxErrc::kSafetensors, "[save_safetensors] Failed to open " + tmp.string());
    uint64_t h = text.size();
    char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
    f.write(len, 8);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const Array& b : blobs) f.write(static_cast<const char*>(b.rawData()), static_cast<std::streamsize>(b.nbytes()));
    f.flush();
    if (!f) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw Error(MlxErrc::kSafetensors, "[save_safetensors] Failed to write " + tmp.string());
    }
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace mlx
