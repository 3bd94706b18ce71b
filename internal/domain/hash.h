// Content hash of the worker: SHA-256 of exactly the given bytes as 64
// lowercase hexadecimal digits. Task-file and file hashes are compared as
// exact strings.
#pragma once

#include <string>
#include <string_view>

namespace velmora::domain {

std::string Hash(std::string_view bytes);

}  // namespace velmora::domain
