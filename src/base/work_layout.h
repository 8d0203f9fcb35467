#pragma once
// WorkLayout: the one place that names what lies where in a build's work directory.
// It only names paths; the builder's WorkDirectory makes and holds the directory.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"

namespace oak::base {

class WorkLayout {
 public:
  WorkLayout() = default;
  explicit WorkLayout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string rootfs() const { return at("rootfs"); }                // the tree the stages change
  std::string containerArchive() const { return at("container.tar"); }  // the exported base image
  std::string output() const { return at("output"); }                // images and the qemu stage's files
  std::string image(std::string_view name) const { return joinPath(output(), fmt::format("{}.img", name)); }
  // The image's SBOM beside it.
  std::string sbom(std::string_view name) const { return joinPath(output(), fmt::format("{}.spdx.json", name)); }
  std::string mount() const { return at("mount"); }                  // where the image is mounted
  std::string overlayLayers() const { return at("overlay"); }  // the tree overlay's upper layer
  std::string stages() const { return at("stages"); }
  // "stages/NN-TYPE", numbered from 0.
  std::string stageDir(size_t index, std::string_view type) const {
    return joinPath(stages(), fmt::format("{:02d}-{}", index, type));
  }
  std::string lock() const { return at(".lock"); }
  std::string journal() const { return at(".held"); }
  std::string treeState() const { return at(".tree-state"); }  // the cached state rootfs is exactly in
  // Scratch files of the boot loaders, made and removed by the disk step.
  std::string espDir() const { return at("esp"); }
  std::string espImage() const { return at("esp.img"); }
  std::string biosEarlyConfig() const { return at("bios-early.cfg"); }
  std::string biosCoreImage() const { return at("bios-core.img"); }
  std::string grubFiles() const { return at("grub-files"); }  // what grub-install would copy, staged
  std::string ukiDir() const { return at("uki"); }  // systemd-boot and the kernel images, staged for the ESP
  // A recipe's layout: each partition's subtree and file system image, while the image is made.
  std::string partitionFiles() const { return at("partitions"); }

 private:
  std::string at(std::string_view name) const { return joinPath(root_, name); }
  std::string root_;
};

}  // namespace oak::base
