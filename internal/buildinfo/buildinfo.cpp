/*
 * Copies the build's stamped strings into an Info and encodes an Info as JSON, checking neither.
 */
#include "internal/buildinfo/buildinfo.h"

namespace velmora::buildinfo {

Info Current() { return Info{Revision, Time, Dirty}; }

json::Object EncodeInfo(const Info& info) {
  json::Object o;
  o["revision"] = info.Revision;
  o["time"] = info.Time;
  o["dirty"] = info.Dirty;
  return o;
}

}  // namespace velmora::buildinfo
