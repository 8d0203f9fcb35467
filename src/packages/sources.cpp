/*
 * Writes the apt source lists of the root tree and sends their addresses through an apt-cacher-ng
 * proxy when one is found. ConfigureSources creates the list directory, asks detectAptCacherNG for
 * a proxy once, and uses that answer for the main line and the additional ones alike. An empty
 * proxy means the addresses are written as given. The first failing write ends the work, and lists
 * written before it stay in place.
 */
#include <cstdlib>

#include "base/paths.h"
#include "base/runner.h"
#include "base/strings.h"
#include "packages/package_manager.h"

namespace oak::packages {

using base::Status;

namespace {

// Probed in this order when no proxy is named; all are optional enhancements.
const std::vector<std::string> commonURLs = {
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
  // The original scheme has to survive in the path, since the proxy is reached through its own
  // address: "h/d" becomes cacheURL + "/HTTPS///h/d" if it came with https, and cacheURL + "/h/d"
  // if it came with http.
  if (startsWith(address, kHttps)) return fmt::format("{}/HTTPS///{}", cacheURL, address.substr(kHttps.size()));
  if (startsWith(address, kHttp)) return fmt::format("{}/{}", cacheURL, address.substr(kHttp.size()));
  rewritten = false;
  return address;
}

}  // namespace

std::string PackageManager::convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL) {
  bool rewritten = false;
  std::string address = rewriteAddress(originalURL, cacheURL, rewritten);
  if (rewritten) return address;
  if (!startsWith(originalURL, "deb ")) return originalURL;
  // In a one-line source entry the address is the second field, so of "deb ADDR trixie main" only
  // ADDR is rewritten.
  auto fields = base::splitFields(originalURL);
  if (fields.size() < 2) return originalURL;
  fields[1] = rewriteAddress(fields[1], cacheURL, rewritten);
  return base::join(fields, " ");
}

bool PackageManager::isAptCacherNGAvailable(const std::string& url) const {
  // Without --fail, curl also exits with 0 on an HTTP error status, so this asks whether something
  // answers, not what it says. The time limit keeps four silent addresses to at most 40 seconds.
  auto r = base::run(
      base::cmd("curl", {"-s", "--connect-timeout", "5", "--max-time", "10", url}, base::Output::Discard));
  return r.ok();
}

std::string PackageManager::detectAptCacherNG() const {
  // A proxy named in the environment is used without a probe; an empty variable counts as unset.
  if (const char* named = std::getenv("APT_CACHER_NG_URL"); named && *named) return named;
  for (const auto& url : commonURLs)
    if (isAptCacherNGAvailable(url)) return url;
  return "";
}

// The lists are written as root like every other file of the tree: the tree
// belongs to root after extraction, and links in it are resolved inside it.
Status PackageManager::ConfigureSources(const std::string& mirror, const std::vector<std::string>& components,
                                        const std::vector<std::string>& additionalSources) const {
  logger_.info("Configuring package sources: {}", mirror);
  const std::string listDir = base::joinPath(rootfsDir_, "etc/apt/sources.list.d");
  OAK_TRY_WRAP(makeDirsWithSudo(listDir, 0755), "failed to create sources directory");

  const std::string proxy = detectAptCacherNG();
  std::string effectiveMirror = mirror;
  if (!proxy.empty()) {
    logger_.info("apt-cacher-ng detected at: {} (optional enhancement)", proxy);
    effectiveMirror = convertToAptCacherNG(mirror, proxy);
  } else {
    logger_.info("apt-cacher-ng not detected, using direct repository URLs");
  }

  const std::string mainLine = fmt::format("deb {} trixie {}\n", effectiveMirror, base::join(components, " "));
  OAK_TRY_WRAP(writeFileWithSudo(base::joinPath(rootfsDir_, "etc/apt/sources.list"), mainLine, 0644),
               "failed to write main sources.list");

  for (size_t i = 0; i < additionalSources.size(); ++i) {
    std::string line = proxy.empty() ? additionalSources[i] : convertToAptCacherNG(additionalSources[i], proxy);
    // The position keeps the names distinct: the first entry goes to additional-0.list.
    const std::string file = base::joinPath(listDir, fmt::format("additional-{}.list", i));
    if (auto st = writeFileWithSudo(file, line + "\n", 0644); !st)
      return base::failWrap(st.error(), fmt::format("failed to write additional source {}", i));
  }
  logger_.info("Package sources configured successfully");
  return {};
}

}  // namespace oak::packages
