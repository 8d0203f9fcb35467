#include "base/runner.h"
#include "container/runtime.h"

namespace oak::container {

base::Status ContainerProcessor::pullImage(const std::string& imageRef) const {
  logger_.info("Pulling image: {}", imageRef);
  std::vector<std::string> args{"pull"};
  // A tag may name one image per platform: ask for the build's.
  if (!arch_.empty()) {
    if (usePodman_)
      args.insert(args.end(), {"--arch", arch_});
    else
      args.insert(args.end(), {"--platform", "linux/" + arch_});
  }
  args.push_back(imageRef);
  OAK_TRY(base::runStep(base::cmd(getContainerRuntime(), std::move(args), base::Output::CaptureCombined),
                        "failed to pull image", base::ShowOutput::Always));
  logger_.info("Image pulled successfully");
  return {};
}

}  // namespace oak::container
