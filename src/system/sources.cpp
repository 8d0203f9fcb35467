#include "system/sources.h"


#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "recipe/options.h"
#include "recipe/recipe.h"
#include "system/stages.h"

#ifndef OAKRUNE_DEFAULT_MIRROR
#define OAKRUNE_DEFAULT_MIRROR ""
#endif

namespace oak::system {

using base::Status;

namespace {

// Probed in this order when no proxy is named; all are optional enhancements.
const std::vector<std::string> kCommonProxyURLs = {
    "http://192.168.1.100:3142",
    "http://localhost:3142",
    "http://apt-cacher-ng:3142",
    "http://10.0.0.100:3142",
};

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Rewrites a bare address; anything that is not http(s) comes back as given.
std::string rewriteAddress(const std::string& address, const std::string& cacheURL, bool& rewritten) {
  rewritten = true;
  if (startsWith(address, kHttps)) return fmt::format("{}/HTTPS///{}", cacheURL, address.substr(kHttps.size()));
  if (startsWith(address, kHttp)) return fmt::format("{}/{}", cacheURL, address.substr(kHttp.size()));
  rewritten = false;
  return address;
}

bool proxyAnswers(const std::string& url) {
  return base::runStep(base::cmd("curl", {"-s", "--connect-timeout", "5", "--max-time", "10", url},
                                 base::Output::Discard))
      .has_value();
}

std::string detectAptCacherNG(const std::string& named) {
  if (!named.empty()) return named;
  for (const auto& url : kCommonProxyURLs)
    if (proxyAnswers(url)) return url;
  return "";
}

struct SourcesOptions {
  std::string mirror;
  std::vector<std::string> components;
  std::vector<std::string> additional;
  bool updates = false;   // trixie-updates from the mirror
  bool security = false;  // trixie-security from the mirror's security archive
};

// The Debian layout: the security archive sits beside the main one, "/debian-security"
// on the same host.
base::Result<std::string> securityArchiveOf(const std::string& mirror) {
  std::string_view m = mirror;
  while (m.ends_with('/')) m.remove_suffix(1);
  if (!m.ends_with("/debian"))
    return base::failf("security: the mirror \"{}\" does not end in /debian, so its security archive is unknown",
                       mirror);
  return fmt::format("{}-security", m);
}

// Every list of one sources stage, each a whole file: the main line, one file per
// additional source, and the suites beside the main line. With `proxy` empty: the
// lines as the finished image keeps them, naming the mirror.
base::Result<std::vector<TreeFile>> sourceFiles(const SourcesOptions& o, const std::string& proxy) {
  auto address = [&](const std::string& a) { return proxy.empty() ? a : convertToAptCacherNG(a, proxy); };
  const std::string components = base::join(o.components, " ");
  const std::string listDir = "etc/apt/sources.list.d";
  std::vector<TreeFile> files;
  files.push_back({"etc/apt/sources.list", fmt::format("deb {} trixie {}\n", address(o.mirror), components),
                   "failed to write main sources.list"});
  for (size_t i = 0; i < o.additional.size(); ++i)
    files.push_back({base::joinPath(listDir, fmt::format("additional-{}.list", i)),
                     (proxy.empty() ? o.additional[i] : convertToAptCacherNG(o.additional[i], proxy)) + "\n",
                     fmt::format("failed to write additional source {}", i)});
  if (o.updates)
    files.push_back({listDir + "/trixie-updates.list",
                     fmt::format("deb {} trixie-updates {}\n", address(o.mirror), components),
                     "failed to write the updates source"});
  if (o.security) {
    OAK_ASSIGN(const std::string archive, securityArchiveOf(o.mirror));
    files.push_back({listDir + "/trixie-security.list",
                     fmt::format("deb {} trixie-security {}\n", address(archive), components),
                     "failed to write the security source"});
  }
  return files;
}

// The lists are written as root like every other file of the tree: the tree belongs
// to root after extraction, and links in it are resolved inside it.
Status writeLists(const stage::TreeWriter& tree, const std::vector<TreeFile>& files) {
  if (files.empty()) return {};
  OAK_TRY_WRAP(tree.makeDirs("etc/apt/sources.list.d", 0755), "failed to create sources directory");
  for (const auto& f : files) OAK_TRY_WRAP(tree.writeFile(f.path, f.content, {.mode = 0644}), f.failure);
  return {};
}

Status writeSourceFiles(const stage::TreeWriter& tree, const SourcesOptions& o, const std::string& proxy) {
  OAK_ASSIGN(const auto files, sourceFiles(o, proxy));
  return writeLists(tree, files);
}

Status configureSources(const stage::TreeWriter& tree, const SourcesOptions& o) {
  const auto& logger = tree.logger();
  logger.info("Configuring package sources: {}", o.mirror);
  const std::string proxy = detectAptCacherNG(tree.sandbox().aptProxy);
  if (!proxy.empty())
    logger.info("apt-cacher-ng detected at: {} (optional enhancement)", proxy);
  else
    logger.info("apt-cacher-ng not detected, using direct repository URLs");
  OAK_TRY(writeSourceFiles(tree, o, proxy));
  logger.info("Package sources configured successfully");
  return {};
}

base::Result<SourcesOptions> sourcesOptionsOf(const recipe::Options& options) {
  SourcesOptions o{.mirror = recipe::stringOr(options, "mirror", std::string(defaultMirror())),
                   .components = recipe::stringListOr(options, "components"),
                   .additional = recipe::stringListOr(options, "additional_sources"),
                   .updates = recipe::boolOr(options, "updates", false),
                   .security = recipe::boolOr(options, "security", false)};
  if (o.mirror.empty())
    return base::fail(
        "sources configuration failed: no default mirror configured: set the stage's mirror option or build with "
        "OAKRUNE_DEFAULT_MIRROR");
  if (o.components.empty()) o.components = {"main", "contrib", "non-free"};
  return o;
}

constexpr std::string_view kSourcesStage = "org.millrace.debian.sources";

}  // namespace

std::string_view defaultMirror() { return OAKRUNE_DEFAULT_MIRROR; }

std::string convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL) {
  bool rewritten = false;
  std::string address = rewriteAddress(originalURL, cacheURL, rewritten);
  if (rewritten) return address;
  if (!startsWith(originalURL, "deb ")) return originalURL;
  auto fields = base::splitFields(originalURL);
  if (fields.size() < 2) return originalURL;
  fields[1] = rewriteAddress(fields[1], cacheURL, rewritten);
  return base::join(fields, " ");
}

Status runSources(stage::StageContext& ctx, const recipe::Options& options) {
  ctx.logger.info("Executing sources stage");
  OAK_ASSIGN(const SourcesOptions o, sourcesOptionsOf(options));

  // Stays set for the rest of the run: later sources stages and every program of the tree see it.
  if (auto proxy = recipe::optString(options, "apt_cacher_ng"); proxy && !proxy->empty()) {
    ctx.sandbox.aptProxy = *proxy;
    ctx.logger.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)", *proxy);
  }
  if (o.security) OAK_TRY_WRAP(securityArchiveOf(o.mirror), "sources configuration failed");
  OAK_TRY_WRAP(configureSources(ctx.tree, o), "sources configuration failed");
  return {};
}

base::Result<std::vector<TreeFile>> finishedSources(const recipe::Recipe& recipe) {
  std::vector<TreeFile> files;
  // The sources stages once more, in order, without the proxy: the tree may come
  // from the cache, stored by a build that used another proxy.
  for (const auto& stage : recipe.stages) {
    if (stage.type != kSourcesStage) continue;
    OAK_ASSIGN(const SourcesOptions o, sourcesOptionsOf(stage.options));
    OAK_ASSIGN(auto stageFiles, sourceFiles(o, ""));
    files.insert(files.end(), std::make_move_iterator(stageFiles.begin()), std::make_move_iterator(stageFiles.end()));
  }
  return files;
}

Status writeFinishedSources(const stage::TreeWriter& tree, const std::vector<TreeFile>& files) {
  return writeLists(tree, files);
}

Status pointSourcesAtTheMirror(const stage::TreeWriter& tree, const recipe::Recipe& recipe) {
  auto files = finishedSources(recipe);
  if (!files) return base::failWrap(files.error(), "failed to point the package sources at the mirror");
  OAK_TRY_WRAP(writeFinishedSources(tree, *files), "failed to point the package sources at the mirror");
  if (!files->empty()) tree.logger().info("Package sources of the image name the mirror");
  return {};
}

namespace {
constexpr recipe::OptionRule kSourcesOptions[] = {
    {"mirror", recipe::OptionKind::Text},
    {"apt_cacher_ng", recipe::OptionKind::Text},
    {"components", recipe::OptionKind::TextList},
    {"additional_sources", recipe::OptionKind::TextList},
    {"updates", recipe::OptionKind::Boolean},
    {"security", recipe::OptionKind::Boolean},
};
}  // namespace

const stage::StageRow kSourcesRow{kSourcesStage, &runSources, "sources-completed", "sources stage completed",
                           {kSourcesOptions}, stage::CacheRule::KeptInPrefix};

}  // namespace oak::system
