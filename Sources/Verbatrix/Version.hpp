#pragma once

namespace verbatrix {

// Printed by the start-up banner; the menu's version row carries the same text.
inline constexpr const char* appVersion = "0.4.0";

}  // namespace verbatrix
