#pragma once
// ContainerProcessor: the one class that talks to the container runtime.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/privilege.h"

namespace oak::container {

struct ContainerInfo {
  std::string id;
  std::string digest;
  std::int64_t size = 0;
  std::string created;
  std::map<std::string, std::string> labels;
  std::string arch;
  std::string os;
  std::string variant;
  std::vector<std::string> layers;
};

// Reads the runtime's inspect output (a JSON array of objects) into a record.
base::Result<ContainerInfo> parseInspectOutput(const std::string& json);

class ContainerProcessor {
 public:
  // The runtime (podman, else docker) is chosen here, once.
  // Images are unpacked by root of `privilege`'s kind: sudo's, or the user namespace's,
  // through `seam` (the run's, which outlives the processor).
  ContainerProcessor(const base::PrivilegedSeam& seam, std::string workDir, base::Level logLevel,
                     base::PrivilegeMode privilege = base::PrivilegeMode::Sudo);

  // Pulls ask for this architecture's image ("arm64"); empty: the runtime's own default.
  void setArchitecture(std::string arch) { arch_ = std::move(arch); }

  std::string getContainerRuntime() const;
  bool isAvailable() const;
  base::Status pullImage(const std::string& imageRef) const;
  // Unpacks an image getContainerInfo pulled (it pulls nothing itself) into targetDir.
  base::Status extractContainer(const std::string& imageRef, const std::string& targetDir) const;
  base::Status extractImage(const std::string& imageRef, const std::string& targetDir) const;
  base::Result<ContainerInfo> getContainerInfo(const std::string& imageRef) const;
  base::Result<ContainerInfo> inspectImage(const std::string& imageRef) const;

 private:
  // The parts of extractImage: a container of the image, and its export unpacked into the tree.
  base::Status createContainer(const std::string& runtime, const std::string& name, const std::string& imageRef) const;
  base::Status unpackArchive(const std::string& archive, const std::string& targetDir) const;

  const base::PrivilegedSeam& seam_;
  base::Logger logger_;
  std::string workDir_;
  bool usePodman_;
  base::PrivilegeMode privilege_;
  std::string arch_;
};

}  // namespace oak::container
