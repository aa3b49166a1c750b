#pragma once
// Strided, converting element copies shared by the array helpers and the graph runner.

#include <cstdint>
#include <span>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn::detail {

// Array element types plus int64, which graphs use where our features are int32.
enum class ElementKind { float16, float32, float64, int32, int64 };

ElementKind kindOf(MultiArrayDataType type);
std::size_t kindSize(ElementKind kind);
bool isFloating(ElementKind kind);

// Copies the elements of `shape` from `src` to `dst`, each addressed through its own element
// strides, converting types. Returns false, with the copy incomplete, when an int64 value does
// not fit an int32 destination.
bool copyElements(const void* src, ElementKind srcKind, std::span<const int64_t> srcStrides, void* dst,
                  ElementKind dstKind, std::span<const int64_t> dstStrides, std::span<const int64_t> shape);

// Product of the sizes; false on a negative size or when it exceeds `limit`.
bool checkedCount(std::span<const int64_t> shape, int64_t limit, int64_t& count);

}  // namespace platform::nn::detail
