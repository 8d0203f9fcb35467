#include "base/runner.h"
#include "container/runtime.h"

namespace oak::container {

base::Status ContainerProcessor::pullImage(const std::string& imageRef) const {
  logger_.info("Pulling image: {}", imageRef);
  OAK_TRY(base::runStep(base::cmd(getContainerRuntime(), {"pull", imageRef}, base::Output::CaptureCombined),
                        "failed to pull image", base::ShowOutput::Always));
  logger_.info("Image pulled successfully");
  return {};
}

}  // namespace oak::container
