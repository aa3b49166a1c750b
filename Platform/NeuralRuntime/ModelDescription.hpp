#pragma once
// What a loaded model declares: its input, output and state features, from the bundle descriptor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn {

struct SizeRange {
  int64_t lowerBound = 1;
  int64_t upperBound = -1;  // -1: unbounded
  bool operator==(const SizeRange&) const = default;
};

enum class ShapeConstraintType { unspecified, enumerated, range };

// Which shapes an input accepts. `unspecified` accepts only the default shape.
struct ShapeConstraint {
  ShapeConstraintType type = ShapeConstraintType::unspecified;
  std::vector<std::vector<int64_t>> enumeratedShapes;  // for `enumerated`
  std::vector<SizeRange> sizeRangeForDimension;        // for `range`, one per dimension
  bool operator==(const ShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
  MultiArrayDataType dataType = MultiArrayDataType::float32;
  std::vector<int64_t> shape;  // the default shape; empty for an output whose shape is not declared
  ShapeConstraint shapeConstraint;
  bool operator==(const MultiArrayConstraint&) const = default;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  bool isOptional = false;  // inputs only: may be left out (the graph has a default)
  // Inputs only: when left out, an array of the default shape holding this value is fed (a fused
  // graph's input that one caller has no use for).
  std::optional<double> absentValue;
  MultiArrayConstraint multiArrayConstraint;
  // The graph's tensor name; for a state, the graph input (its output is graphOutputName).
  std::string graphName;
  std::string graphOutputName;  // states only

  // Whether an input array of this shape is allowed by the constraint.
  bool allowsShape(const std::vector<int64_t>& shape) const;
  bool operator==(const FeatureDescription&) const = default;
};

struct ModelDescription {
  std::map<std::string, FeatureDescription> inputDescriptionsByName;
  std::map<std::string, FeatureDescription> outputDescriptionsByName;
  std::map<std::string, FeatureDescription> stateDescriptionsByName;
  // Declaration order; outputNames is the fixed order of a prediction's result.
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<std::string> stateNames;
  std::map<std::string, std::string> metadata;  // free-form strings from the descriptor
};

}  // namespace platform::nn
