// Build information: the source revision, build time and dirty flag that the
// build stamps into the program. Registration sends them to the coordinator.
#pragma once

#include <string>

#include "internal/platform/json.h"

namespace velmora::buildinfo {

// Set by the build (generated source); see the README for non-git builds.
extern const char* const Revision;
extern const char* const Time;
extern const char* const Dirty;

struct Info {
  std::string Revision;  // 40-hex commit ID, or "unknown"
  std::string Time;      // RFC 3339, UTC
  std::string Dirty;     // "true", "false" or "unknown"
};

Info Current();

json::Object EncodeInfo(const Info& info);

}  // namespace velmora::buildinfo
