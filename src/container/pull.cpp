/*
 * Pulls an image with the runtime chosen at construction, capturing both output streams so that a
 * failure carries the runtime's own words along with the exit error.
 */
#include "base/runner.h"
#include "container/runtime.h"

namespace oak::container {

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
