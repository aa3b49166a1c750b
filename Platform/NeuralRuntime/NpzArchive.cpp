#include "Platform/NeuralRuntime/NpzArchive.hpp"

#include <zlib.h>

#include <cctype>
#include <cstring>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn {
namespace {

[[noreturn]] void fail(const std::string& what) { throw NpzError(what); }

uint64_t little(std::string_view bytes, std::size_t at, int size) {
  if (at > bytes.size() || bytes.size() - at < static_cast<std::size_t>(size)) fail("the file ends early");
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The header of a .npy file: a Python dict literal with 'descr', 'fortran_order' and 'shape'.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view text) : text_(text) {}

  void read(std::string& descr, bool& fortran, std::vector<int64_t>& shape, int64_t maxElements) {
    bool haveDescr = false, haveOrder = false, haveShape = false;
    expect('{');
    while (!peek('}')) {
      const std::string key = quoted();
      expect(':');
      if (key == "descr") {
        descr = quoted();
        haveDescr = true;
      } else if (key == "fortran_order") {
        fortran = word() == "True";
        haveOrder = true;
      } else if (key == "shape") {
        shape = tuple(maxElements);
        haveShape = true;
      } else {
        fail("the array header has an unknown key '" + key + "'");
      }
      if (!peek(',')) break;
      expect(',');
    }
    expect('}');
    if (!haveDescr || !haveOrder || !haveShape) fail("the array header lacks descr, fortran_order or shape");
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool peek(char c) {
    skipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  void expect(char c) {
    if (!peek(c)) fail(std::string("the array header is malformed (expected '") + c + "')");
    ++at_;
  }
  std::string quoted() {
    skipSpace();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) fail("the array header is malformed");
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) fail("the array header is malformed");
    std::string out(text_.substr(at_, end - at_));
    at_ = end + 1;
    return out;
  }
  std::string word() {
    skipSpace();
    const std::size_t start = at_;
    while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_]))) ++at_;
    const std::string out(text_.substr(start, at_ - start));
    if (out != "True" && out != "False") fail("the array header's fortran_order is not True or False");
    return out;
  }
  std::vector<int64_t> tuple(int64_t maxElements) {
    std::vector<int64_t> out;
    int64_t count = 1;
    expect('(');
    while (!peek(')')) {
      skipSpace();
      int64_t v = 0;
      const std::size_t start = at_;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        v = v * 10 + (text_[at_++] - '0');
        if (v > maxElements) fail("the array is larger than allowed");
      }
      if (at_ == start) fail("the array header's shape is not a tuple of sizes");
      if (out.size() >= 16) fail("the array has too many dimensions");
      out.push_back(v);
      if (v > 0 && count > maxElements / v) fail("the array is larger than allowed");
      count *= v;
      if (!peek(',')) break;
      expect(',');
    }
    expect(')');
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

double element(const char* p, char kind, int size, bool bigEndian) {
  unsigned char b[8];
  for (int i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(p[bigEndian ? size - 1 - i : i]);
  uint64_t u = 0;
  for (int i = size - 1; i >= 0; --i) u = (u << 8) | b[i];
  if (kind == 'f') {
    if (size == 2) {
      Float16 h;
      const auto bits = static_cast<uint16_t>(u);
      std::memcpy(&h, &bits, 2);
      return static_cast<float>(h);
    }
    if (size == 4) {
      float f;
      const auto bits = static_cast<uint32_t>(u);
      std::memcpy(&f, &bits, 4);
      return f;
    }
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  if (kind == 'u') return static_cast<double>(u);
  // Signed: extend the sign from the element's top bit.
  const int shift = 64 - 8 * size;
  return static_cast<double>(static_cast<int64_t>(u << shift) >> shift);
}

std::vector<uint8_t> inflateRaw(std::string_view data, uint64_t size) {
  std::vector<uint8_t> out(static_cast<std::size_t>(size));
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fail("cannot start decompression");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END || produced != size) fail("a compressed entry is damaged or not of its stated size");
  return out;
}

}  // namespace

NpyArray readNpy(std::string_view bytes, int64_t maxElements) {
  if (bytes.size() < 10 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6)) fail("not a .npy array");
  const int major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) fail("unsupported .npy version " + std::to_string(major));
  const std::size_t lengthSize = major == 1 ? 2 : 4;
  const uint64_t headerLength = little(bytes, 8, static_cast<int>(lengthSize));
  const std::size_t dataStart = 8 + lengthSize + headerLength;
  if (headerLength > bytes.size() || dataStart > bytes.size()) fail("the .npy header runs past the file");
  std::string descr;
  bool fortran = false;
  NpyArray array;
  HeaderReader(bytes.substr(8 + lengthSize, headerLength)).read(descr, fortran, array.shape, maxElements);

  if (descr.size() < 3 || std::string("<>|=").find(descr[0]) == std::string::npos)
    fail("unsupported element type '" + descr + "'");
  const char kind = descr[1];
  const std::string sizeText = descr.substr(2);
  const int size = sizeText == "1" ? 1 : sizeText == "2" ? 2 : sizeText == "4" ? 4 : sizeText == "8" ? 8 : 0;
  const bool known = (kind == 'f' && size >= 2) || ((kind == 'i' || kind == 'u') && size >= 1);
  if (!known) fail("unsupported element type '" + descr + "'");
  const bool bigEndian = descr[0] == '>';

  int64_t count = 1;
  for (int64_t d : array.shape) count *= d;  // bounded by the header reader
  if (bytes.size() - dataStart < static_cast<uint64_t>(count) * size) fail("the array's data is shorter than its shape");
  array.values.resize(static_cast<std::size_t>(count));
  const char* data = bytes.data() + dataStart;
  const auto rank = array.shape.size();
  std::vector<int64_t> index(rank, 0);
  for (int64_t i = 0; i < count; ++i) {
    // In Fortran order the first index varies fastest in the file.
    int64_t target = i;
    if (fortran && rank > 1) {
      target = 0;
      for (std::size_t k = 0; k < rank; ++k) target = target * array.shape[k] + index[k];
      for (std::size_t k = 0; k < rank && ++index[k] == array.shape[k]; ++k) index[k] = 0;
    }
    array.values[static_cast<std::size_t>(target)] = element(data + i * size, kind, size, bigEndian);
  }
  return array;
}

std::map<std::string, NpyArray> readNpz(std::string_view bytes, const NpzLimits& limits) {
  // The end-of-central-directory record sits in the last 22 + 65535 bytes.
  constexpr uint32_t kEnd = 0x06054b50, kZip64End = 0x06064b50, kZip64Locator = 0x07064b50;
  constexpr uint32_t kCentral = 0x02014b50, kLocal = 0x04034b50;
  if (bytes.size() < 22) fail("not a zip archive");
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;)
    if (little(bytes, at, 4) == kEnd) {
      end = at;
      break;
    }
  if (end == std::string_view::npos) fail("not a zip archive");
  uint64_t entries = little(bytes, end + 10, 2);
  uint64_t directorySize = little(bytes, end + 12, 4);
  uint64_t directoryOffset = little(bytes, end + 16, 4);
  if ((entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) && end >= 20 &&
      little(bytes, end - 20, 4) == kZip64Locator) {
    const uint64_t record = little(bytes, end - 20 + 8, 8);
    if (record > bytes.size() || little(bytes, record, 4) != kZip64End) fail("the zip64 directory record is missing");
    entries = little(bytes, record + 32, 8);
    directorySize = little(bytes, record + 40, 8);
    directoryOffset = little(bytes, record + 48, 8);
  }
  if (entries > limits.maxEntries) fail("the archive has more than " + std::to_string(limits.maxEntries) + " entries");
  if (directoryOffset > bytes.size() || directorySize > bytes.size() - directoryOffset)
    fail("the archive's directory lies outside the file");

  std::map<std::string, NpyArray> out;
  int64_t elements = 0;
  std::size_t at = static_cast<std::size_t>(directoryOffset);
  for (uint64_t e = 0; e < entries; ++e) {
    if (little(bytes, at, 4) != kCentral) fail("the archive's directory is damaged");
    const auto flags = little(bytes, at + 8, 2);
    const auto method = little(bytes, at + 10, 2);
    const auto crc = static_cast<uint32_t>(little(bytes, at + 16, 4));
    uint64_t packed = little(bytes, at + 20, 4);
    uint64_t size = little(bytes, at + 24, 4);
    const auto nameLength = little(bytes, at + 28, 2);
    const auto extraLength = little(bytes, at + 30, 2);
    const auto commentLength = little(bytes, at + 32, 2);
    uint64_t offset = little(bytes, at + 42, 4);
    const std::size_t nameAt = at + 46;
    if (bytes.size() - std::min(bytes.size(), nameAt) < nameLength + extraLength + commentLength)
      fail("the archive's directory is damaged");
    std::string name(bytes.substr(nameAt, nameLength));
    // zip64 sizes and offset, in this order, for the fields that are saturated.
    for (std::size_t x = nameAt + nameLength; x + 4 <= nameAt + nameLength + extraLength;) {
      const auto id = little(bytes, x, 2);
      const auto length = little(bytes, x + 2, 2);
      if (x + 4 + length > nameAt + nameLength + extraLength) fail("the archive's directory is damaged");
      if (id == 0x0001) {
        std::size_t field = x + 4;
        auto widen = [&](uint64_t& value) {
          if (value != 0xFFFFFFFF) return;
          if (field + 8 > x + 4 + length) fail("the archive's zip64 field is short");
          value = little(bytes, field, 8);
          field += 8;
        };
        widen(size);
        widen(packed);
        widen(offset);
      }
      x += 4 + length;
    }
    at = nameAt + nameLength + extraLength + commentLength;

    if (flags & 1) fail("entry " + name + " is encrypted");
    if (method != 0 && method != 8) fail("entry " + name + " uses an unsupported compression");
    // Every value takes at least one byte: an entry larger than the element budget allows is not ours.
    if (size > static_cast<uint64_t>(limits.maxElements - elements) * 8 + 4096)
      fail("entry " + name + " is larger than allowed");
    if (little(bytes, offset, 4) != kLocal) fail("entry " + name + " has no local header");
    const std::size_t dataAt = offset + 30 + little(bytes, offset + 26, 2) + little(bytes, offset + 28, 2);
    if (dataAt > bytes.size() || packed > bytes.size() - dataAt) fail("entry " + name + " runs past the file");
    const std::string_view packedData = bytes.substr(dataAt, packed);
    std::vector<uint8_t> inflated;
    std::string_view data = packedData;
    if (method == 8) {
      inflated = inflateRaw(packedData, size);
      data = std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size());
    } else if (packed != size) {
      fail("entry " + name + " is stored with two different sizes");
    }
    if (crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())) != crc)
      fail("entry " + name + " fails its checksum");
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) name.resize(name.size() - 4);
    NpyArray array = readNpy(data, limits.maxElements - elements);
    elements += static_cast<int64_t>(array.values.size());
    if (!out.emplace(name, std::move(array)).second) fail("the archive holds " + name + " twice");
  }
  return out;
}

}  // namespace platform::nn
