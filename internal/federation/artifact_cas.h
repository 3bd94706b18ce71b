// The coordinator as the artifact store of handoff documents. Uploads run
// under a context that nothing cancels: a handoff being stored must not be
// cut short by the stop signal.
#pragma once

#include "internal/continuity/handoff.h"
#include "internal/federation/client.h"

namespace velmora::federation {

class artifactCAS final : public continuity::CAS {
 public:
  explicit artifactCAS(Client api) : api(std::move(api)) {}
  Result<std::string> Artifact(const std::string& ref) override;
  Result<std::string> PutArtifact(std::string_view bytes) override;

  Client api;
};

}  // namespace velmora::federation
