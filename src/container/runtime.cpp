#include "container/runtime.h"

#include "base/runner.h"

namespace oak::container {

ContainerProcessor::ContainerProcessor(const base::PrivilegedSeam& seam, std::string workDir, base::Level logLevel,
                                       base::PrivilegeMode privilege)
    : seam_(seam),
      logger_(logLevel),
      workDir_(std::move(workDir)),
      usePodman_(seam.lookup().find("podman").has_value()),
      privilege_(privilege) {}

std::string ContainerProcessor::getContainerRuntime() const { return usePodman_ ? "podman" : "docker"; }

// Looks again on every call, but only for the runtime chosen at construction:
// a podman that vanished must not silently turn into docker.
bool ContainerProcessor::isAvailable() const { return seam_.lookup().find(getContainerRuntime()).has_value(); }

}  // namespace oak::container
