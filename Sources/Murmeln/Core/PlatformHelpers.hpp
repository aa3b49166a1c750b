#pragma once
// Small helpers over texts, numbers, results, paths and the host that the recognizer and its
// stages share.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Murmeln/Core/Results.hpp"
#include "Platform/Media/PcmBuffer.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

// A new array with every element set to `initialValue` when the value has the element type (a
// value of any other type leaves zeros). A half-float array stands on a plane of the last dimension
// by the product of the others: a shape that makes none (empty, a dimension below 1, too large)
// throws WhisperError initializationError "MLMultiArray: Failed to initialize PixelBuffer". Other
// types fail as MultiArray does.
template <class T>
platform::nn::MultiArray makeMultiArray(std::vector<int64_t> shape, platform::nn::MultiArrayDataType dataType,
                                        const T& initialValue);

// Removes up to `upto` copies of `character` (one character's UTF-8) from the end, stopping at
// the first other character; a count of 0 or less changes nothing.
std::string trimmingFromEnd(std::string_view text, std::string_view character, int64_t upto);

// The characters of Constants::specialTokenCharacters ("<", "|", ">") removed from both ends:
// "<|de|>" gives "de".
std::string trimmingSpecialTokenCharacters(std::string_view text);

// (value x p).rounded() / p with p = 10^places, in 32-bit float, halves away from zero.
float rounded(float value, int places);

// Each successful item's results, or nothing for an item that failed; same length and order.
std::vector<std::optional<std::vector<TranscriptionResultPtr>>> toOptionalArrays(
    const std::vector<std::variant<std::vector<TranscriptionResultPtr>, std::exception_ptr>>& outcomes);

// True when a segment of the list starts where `segment` does; no other field is compared.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

// Appends frames startingFrame ..< startingFrame + frameCount of `source` to `destination`:
// the first channel's samples (all of them when interleaved), after the destination's frames.
// Cut to the room left, with "Insufficient space in buffer, reducing frame count to fit" (debug).
// Refused (false, the destination unchanged) for buffers of two formats ("Format mismatch",
// debug), a range outside the source's frames ("Insufficient audio in buffer", error) or a buffer
// without 32-bit float samples ("Failed to access float channel data", error).
bool appendContents(platform::media::PcmBuffer& destination, const platform::media::PcmBuffer& source,
                    int64_t startingFrame, uint32_t frameCount);
// The same for a destination of `format` whose frames grow in `samples`: those after `base`,
// with room for `capacity` of them.
bool appendContents(std::vector<float>& samples, std::size_t base, std::size_t capacity,
                    const platform::media::PcmFormat& format, const platform::media::PcmBuffer& source,
                    int64_t startingFrame, std::size_t frameCount);

// A leading "~" expanded to the home folder; a relative path is taken from the current directory.
std::string resolveAbsolutePath(std::string_view path);

// The host, each value read once and kept for the life of the process (any thread may ask).
struct ProcessInfo {
  static const std::string& processor();  // the processor's model name
  static const std::string& cores();      // physical cores, in decimal
  static const std::string& threads();    // logical processors, in decimal
  static const std::string& vendor();     // "GenuineIntel", "AuthenticAMD", ...
  static const std::string& family();     // the processor family number, in decimal
  // The machine's model, "Linux" when the firmware names none: what Murmeln::deviceName()
  // returns and the model recommendation matches.
  static const std::string& hwModel();
};

namespace detail {
// Throws the half-float error above unless `shape` makes a plane.
void requireHalfFloatPlane(const std::vector<int64_t>& shape);
[[noreturn]] void throwNoHalfFloatPlane();
}  // namespace detail

template <class T>
platform::nn::MultiArray makeMultiArray(std::vector<int64_t> shape, platform::nn::MultiArrayDataType dataType,
                                        const T& initialValue) {
  if (dataType != platform::nn::MultiArrayDataType::float16) return {std::move(shape), dataType, initialValue};
  detail::requireHalfFloatPlane(shape);
  try {
    return {std::move(shape), dataType, initialValue};
  } catch (const std::exception&) {  // the platform's refusal, or no memory
    detail::throwNoHalfFloatPlane();
  }
}

}  // namespace murmeln
