#include "container/container_processor.h"

#include "base/runner.h"

namespace oak::container {

ContainerProcessor::ContainerProcessor(std::string workDir, base::Level logLevel)
    : logger_(logLevel), workDir_(std::move(workDir)), usePodman_(base::findExecutable("podman").has_value()) {}

std::string ContainerProcessor::getContainerRuntime() const { return usePodman_ ? "podman" : "docker"; }

// Looks again on every call, but only for the runtime chosen at construction:
// a podman that vanished must not silently turn into docker.
bool ContainerProcessor::isAvailable() const { return base::findExecutable(getContainerRuntime()).has_value(); }

base::Status ContainerProcessor::pullImage(const std::string& imageRef) const {
  logger_.info("Pulling image: {}", imageRef);
  auto r = base::run(base::cmd(getContainerRuntime(), {"pull", imageRef}, base::Output::CaptureCombined));
  if (!r.ok())
    return base::failWith(*r.failure,
                          fmt::format("failed to pull image: {}, output: {}", r.failure->message(), r.output));
  logger_.info("Image pulled successfully");
  return {};
}

}  // namespace oak::container
