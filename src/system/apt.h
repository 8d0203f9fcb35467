#pragma once
// Packages of the tree, installed with the image's own apt-get.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stage/tree_writer.h"

namespace oak::system {

enum class Update { No, Yes };
enum class Clean { No, Yes };

// `environment` ("NAME=VALUE") is set for apt-get and the maintainer scripts it runs.
base::Status installPackages(const stage::TreeWriter& tree, const std::vector<std::string>& packages, Update update,
                             Clean clean, const std::vector<std::string>& environment = {});

// A program the build needs in the tree, and the package that brings it.
struct NeededProgram {
  std::string_view path;  // as the installed system sees it
  std::string_view package;
};
// systemd-repart grows the root partition on boot (output.grow_root).
inline constexpr NeededProgram kSystemdRepart{"/usr/bin/systemd-repart", "systemd-repart"};
// The initrd of a verified root opens it with the tree's veritysetup.
inline constexpr NeededProgram kVeritysetup{"/usr/sbin/veritysetup", "cryptsetup-bin"};

// Installs, after an update of the package lists, the packages of the programs not
// in the tree; false when every one was there already.
base::Result<bool> installMissing(const stage::TreeWriter& tree, std::span<const NeededProgram> programs, Clean clean);

// True when apt's archive in the tree holds a downloaded package file (*.deb).
bool hasDownloadedPackages(const stage::TreeWriter& tree);

}  // namespace oak::system
