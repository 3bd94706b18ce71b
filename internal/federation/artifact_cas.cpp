/*
 * Forwards both operations to the client under a background context, so downloads are not
 * cancelled through it either.
 */
#include "internal/federation/artifact_cas.h"

namespace velmora::federation {

Result<std::string> artifactCAS::Artifact(const std::string& ref) {
  return api.Artifact(Context::Background(), ref);
}

Result<std::string> artifactCAS::PutArtifact(std::string_view bytes) {
  return api.PutArtifact(Context::Background(), bytes);
}

}  // namespace velmora::federation
