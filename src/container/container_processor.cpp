// Placeholder until container import is built.
#include "container/container_processor.h"

#include "base/runner.h"

namespace oak::container {
ContainerProcessor::ContainerProcessor(std::string workDir, base::Level logLevel)
    : logger_(logLevel), workDir_(std::move(workDir)), usePodman_(base::findExecutable("podman").has_value()) {}
std::string ContainerProcessor::GetContainerRuntime() const { return usePodman_ ? "podman" : "docker"; }
bool ContainerProcessor::IsAvailable() const { return base::findExecutable(GetContainerRuntime()).has_value(); }
base::Result<ContainerInfo> ContainerProcessor::GetContainerInfo(const std::string&) const { return base::fail("container import is not available yet"); }
base::Status ContainerProcessor::ExtractContainer(const std::string&, const std::string&) const { return base::fail("container import is not available yet"); }
}  // namespace oak::container
