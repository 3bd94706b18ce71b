/*
 * Passes the bytes straight to the platform's SHA-256 helper, nothing added.
 */
#include "internal/domain/hash.h"

#include "internal/platform/sha256.h"

namespace velmora::domain {

std::string Hash(std::string_view bytes) { return Sha256Hex(bytes); }

}  // namespace velmora::domain
