#pragma once
// Random (version 4) UUIDs in the upper-case 8-4-4-4-12 form, e.g.
// "3F2504E0-4F89-41D3-9A0C-0305E82C3301".

#include <string>
#include <string_view>

namespace platform {

// Draws 128 bits from the kernel's random source. Throws std::system_error if none is available.
std::string makeUuidString();

// True for the 8-4-4-4-12 hexadecimal form (either case).
bool isUuidString(std::string_view text);

}  // namespace platform
