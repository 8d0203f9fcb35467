// What grub-install leaves in /boot/grub for PC BIOS, put into the tree of an image
// made without a loop device, so that image holds what the loop path's holds:
// grub-editenv, grub-reboot and a later update-grub need the modules and grubenv.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/scope_guard.h"
#include "boot/loader.h"
#include "stage/tree_writer.h"

namespace oak::boot {

using base::Status;

namespace {

// grub-install's own list of the module directory's files beside the modules
// (fdt.lst and the other images stay on the host), and the boot sector it keeps.
constexpr const char* kModuleDirFiles[] = {"efiemu32.o",   "efiemu64.o", "moddep.lst",   "command.lst",
                                           "fs.lst",       "partmap.lst", "parttool.lst", "video.lst",
                                           "crypto.lst",   "terminal.lst", "modinfo.sh",  "boot.img"};

// The names in `dir` that end in `suffix`, sorted: the command line, and so the
// order the files are made in, is the same on every build.
std::vector<std::string> namesEndingIn(const std::string& dir, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A staged name for a host file: install copies what a link points at, under the
// link's name (core.img, de.mo), so nothing is copied twice.
Status stage(const std::string& source, const std::string& link) {
  if (::symlink(source.c_str(), link.c_str()) != 0)
    return std::unexpected(base::systemError("symlink", link, errno));
  return {};
}

// Copies the staged files of `names` in `stagedDir` into `dirInTree` with privilege,
// mode 0644 and owned by root as grub-install leaves them. The directory is resolved
// with the tree as "/", and install replaces a link at a file's place instead of
// writing through it.
Status installInto(const stage::TreeWriter& image, std::string_view dirInTree, const std::string& stagedDir,
                   const std::vector<std::string>& names) {
  if (names.empty()) return {};
  OAK_TRY_WRAP(image.makeDirs(dirInTree), fmt::format("failed to create /{}", dirInTree));
  OAK_ASSIGN(const std::string target, image.resolve(dirInTree));
  std::vector<std::string> argv{"install", "-m", "0644", "-t", target};
  for (const auto& name : names) argv.push_back(base::joinPath(stagedDir, name));
  OAK_TRY(base::runPrivileged(image.seam(), std::move(argv), {.context = fmt::format("failed to copy GRUB's files into /{}", dirInTree)}));
  return {};
}

}  // namespace

Status installGrubFiles(const stage::TreeWriter& image, const std::string& coreImage, const base::WorkLayout& work,
                        const GrubSources& sources) {
  const std::vector<std::string> modules = namesEndingIn(sources.moduleDir, ".mod");
  if (modules.empty())
    return base::failf("no GRUB modules in {}: install the package grub-pc-bin", sources.moduleDir);

  const std::string staged = work.grubFiles();
  std::error_code ec;
  std::filesystem::remove_all(staged, ec);  // a killed build's leftover; the work directory is ours
  base::ScopeGuard removeStaged([&staged] {
    std::error_code ignored;
    std::filesystem::remove_all(staged, ignored);
  });
  const std::string platform = base::joinPath(staged, "i386-pc");
  const std::string fonts = base::joinPath(staged, "fonts");
  const std::string locale = base::joinPath(staged, "locale");
  for (const auto& dir : {platform, fonts, locale})
    OAK_TRY_WRAP(base::makeDirs(dir, 0700), "failed to stage GRUB's files");

  std::vector<std::string> platformNames = modules;
  for (const char* name : kModuleDirFiles)
    if (base::exists(base::joinPath(sources.moduleDir, name))) platformNames.emplace_back(name);
  platformNames.emplace_back("core.img");
  for (const auto& name : platformNames) {
    const std::string source = name == "core.img" ? coreImage : base::joinPath(sources.moduleDir, name);
    OAK_TRY_WRAP(stage(source, base::joinPath(platform, name)), "failed to stage GRUB's files");
  }
  // Every language the host's GRUB speaks, as LANG.mo.
  std::vector<std::string> languages;
  for (const auto& language : namesEndingIn(sources.localeDir, "")) {
    const std::string mo = base::joinPath(sources.localeDir, language + "/LC_MESSAGES/grub.mo");
    if (!base::exists(mo)) continue;
    OAK_TRY_WRAP(stage(mo, base::joinPath(locale, language + ".mo")), "failed to stage GRUB's files");
    languages.push_back(language + ".mo");
  }
  std::vector<std::string> fontNames;
  if (base::exists(sources.font)) {
    fontNames.push_back(base::baseName(sources.font));
    OAK_TRY_WRAP(stage(sources.font, base::joinPath(fonts, fontNames.back())), "failed to stage GRUB's files");
  }

  OAK_TRY(installInto(image, "boot/grub/i386-pc", platform, platformNames));
  OAK_TRY(installInto(image, "boot/grub/fonts", fonts, fontNames));
  OAK_TRY(installInto(image, "boot/grub/locale", locale, languages));
  // grub-install makes an empty environment block only where there is none.
  OAK_ASSIGN(const std::string env, image.resolve("boot/grub/grubenv", base::FinalLink::Keep));
  if (base::exists(env)) return {};
  OAK_TRY(base::runStep(base::cmd("grub-editenv", {base::joinPath(staged, "grubenv"), "create"}, base::Output::Discard),
                        "failed to create GRUB's environment block"));
  return installInto(image, "boot/grub", staged, {"grubenv"});
}

}  // namespace oak::boot
