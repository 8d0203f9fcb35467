#pragma once
// Whether a disk image is all in its own file: QEMU opens a backing file, an external
// data file or an extent elsewhere as readily as the image, so an untrusted image
// could make it read a host file into the guest. Such an image is refused.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runner.h"
#include "vm/qemu_command.h"

namespace oak::vm {

inline constexpr const char* kImageTool = "qemu-img";
inline constexpr const char* kImagePackage = "qemu-utils";

// `qemu-img info` for one image: read-only, shared, the format and the local-file
// protocol pinned, no backing chain.
base::Command imageInfoCommand(const std::string& image, ImageFormat format);

// From that command's JSON answer: an error naming the file that lies outside
// ("IMAGE has a backing file (PATH): ..."), or none.
base::Status checkSelfContained(const std::string& image, std::string_view infoJson);

// Inspects a qcow2 image and checks it; a raw image, given to QEMU as raw, refers to
// nothing and needs no inspection.
base::Status requireSelfContained(const std::string& image, ImageFormat format);

}  // namespace oak::vm
