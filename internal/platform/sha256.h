// SHA-256 as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

std::string Sha256Hex(std::string_view bytes);

}  // namespace velmora
