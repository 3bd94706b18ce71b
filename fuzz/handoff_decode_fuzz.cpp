// Handoff documents arrive from the artifact store as arbitrary bytes.
// Decoding must never crash, and whatever decodes cleanly must survive
// being encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/continuity/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::continuity;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Handoff h;
  if (!Decode(bytes, &h)) return 0;
  auto encoded = Encode(h);
  if (!encoded) std::abort();  // a valid document must encode
  Handoff again;
  if (!Decode(*encoded, &again) || !(again == h)) std::abort();
  return 0;
}
