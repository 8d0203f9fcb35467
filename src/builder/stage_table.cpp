#include "builder/stage_table.h"

#include <array>

#include "boot/stages.h"
#include "disk/image.h"
#include "ostree/stages.h"
#include "target/cloud_init.h"
#include "target/network.h"
#include "target/stages.h"

namespace oak::builder {

namespace {

constexpr std::array kStageTypes{
    StageType{"org.millrace.debian.apt", &target::runApt, "apt-completed", "apt stage completed"},
    StageType{"org.millrace.debian.sources", &target::runSources, "sources-completed", "sources stage completed"},
    StageType{"org.millrace.debian.users", &target::runUsers, "users-completed", "users stage completed"},
    StageType{"org.millrace.debian.locale", &target::runLocale, "locale-completed", "locale stage completed"},
    StageType{"org.millrace.debian.timezone", &target::runTimezone, "timezone-completed", "timezone stage completed"},
    StageType{"org.millrace.debian.network", &target::runNetwork, "network-completed", "network stage completed"},
    StageType{"org.millrace.debian.cloud_init", &target::runCloudInit, "cloud-init-completed", "cloud-init stage completed"},
    StageType{"org.millrace.debian.kernel", &boot::runKernel, "kernel-completed", "kernel stage completed"},
    StageType{"org.millrace.debian.bootupd", &boot::runBootupd, "bootupd-completed", "bootupd stage completed"},
    StageType{"org.millrace.debian.bootc", &boot::runBootc, "bootc-completed", "bootc stage completed"},
    StageType{"org.millrace.debian.ostree", &ostree::runCommit, "ostree-completed", "OSTree stage completed"},
    StageType{"org.millrace.debian.ostree_boot", &ostree::runBoot, "ostree-boot-completed",
              "OSTree boot stage completed"},
    StageType{"org.millrace.ostree_deploy", &ostree::runDeploy, "ostree-deploy-completed",
              "OSTree deploy stage completed"},
    StageType{"org.millrace.qemu", &disk::runQemu, "qemu-completed", "qemu stage completed"},
};

}  // namespace

std::span<const StageType> stageTypes() { return kStageTypes; }

const StageType* findStageType(std::string_view type) {
  for (const auto& t : kStageTypes)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace oak::builder
