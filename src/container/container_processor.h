#pragma once
// ContainerProcessor: the one class that talks to the container runtime.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace oak::container {

struct ContainerInfo {
  std::string ID;
  std::string Digest;
  std::int64_t Size = 0;
  std::string Created;
  std::map<std::string, std::string> Labels;
  std::string Arch;
  std::string OS;
  std::string Variant;
  std::vector<std::string> Layers;
};

// Reads the runtime's inspect output (a JSON array of objects) into a record.
base::Result<ContainerInfo> parseInspectOutput(const std::string& json);

class ContainerProcessor {
 public:
  // NewContainerProcessor: the runtime (podman, else docker) is chosen here, once.
  ContainerProcessor(std::string workDir, base::Level logLevel);

  std::string GetContainerRuntime() const;
  bool IsAvailable() const;
  base::Status pullImage(const std::string& imageRef) const;
  base::Status ExtractContainer(const std::string& imageRef, const std::string& targetDir) const;
  base::Status extractImage(const std::string& imageRef, const std::string& targetDir) const;
  base::Result<ContainerInfo> GetContainerInfo(const std::string& imageRef) const;
  base::Result<ContainerInfo> inspectImage(const std::string& imageRef) const;

 private:
  base::Logger logger_;
  std::string workDir_;
  bool usePodman_;
};

}  // namespace oak::container
