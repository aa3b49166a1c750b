#pragma once
// Random (version 4) UUIDs in the upper-case text form, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".

#include <string>

namespace corvane {

std::string makeRandomUUIDString();

}  // namespace corvane
