#pragma once

namespace corvane {

// The package's own name as a type; it carries nothing.
struct CorvaneAudio {};

}  // namespace corvane
