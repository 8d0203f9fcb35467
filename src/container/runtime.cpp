#include "container/runtime.h"

#include "base/runner.h"

namespace oak::container {

ContainerProcessor::ContainerProcessor(std::string workDir, base::Level logLevel, base::PrivilegeMode privilege)
    : logger_(logLevel),
      workDir_(std::move(workDir)),
      usePodman_(base::findExecutable("podman").has_value()),
      privilege_(privilege) {}

std::string ContainerProcessor::getContainerRuntime() const { return usePodman_ ? "podman" : "docker"; }

// Looks again on every call, but only for the runtime chosen at construction:
// a podman that vanished must not silently turn into docker.
bool ContainerProcessor::isAvailable() const { return base::findExecutable(getContainerRuntime()).has_value(); }

}  // namespace oak::container
