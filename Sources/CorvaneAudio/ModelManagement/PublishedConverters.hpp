#pragma once
// The converters the speech package's published sources may name: the model hub layer's own
// ("copy", "piece-vocabulary-json") and those of the package's model families, one entry each.

#include "Platform/ModelHub/PublishedFetch.hpp"

namespace corvane {

const platform::modelhub::PublishedConverters& publishedConverters();

}  // namespace corvane
