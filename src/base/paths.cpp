#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/runner.h"

namespace oak::base {
namespace {

std::vector<std::string> splitElements(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

constexpr int kMaxLinks = 40;  // as the kernel's own limit for nested links

// What an element of the tree is, as far as resolution cares: absent or not a
// link, or a link with its target. An element the tool may not examine itself
// (below a directory of mode 0700, say) is asked of root, since root's writes
// would follow a link there.
enum class Kind { Plain, Link, Unknown };
struct Element {
  Kind kind = Kind::Plain;
  std::string target;
};

Element examine(const PrivilegedSeam& seam, const std::string& host) {
  struct stat st{};
  if (::lstat(host.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return {};
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
    if (n < 0) return {Kind::Unknown, systemError("readlink", host, errno).message()};
    target.resize(static_cast<size_t>(n));
    return {Kind::Link, std::move(target)};
  }
  if (errno == ENOENT || errno == ENOTDIR) return {};
  // readlink exits 1 for anything that is not a link, missing included.
  auto r = runPrivileged(seam, {"readlink", "-n", "--", host}, {.output = Output::CaptureStdout});
  if (!r) return {};
  return {Kind::Link, std::move(*r)};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (auto& part : splitElements(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += "/";
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return cleanPath(path.substr(0, pos));
}

bool isSafeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string> joinConfined(const std::string& base, std::string_view relative) {
  // A leading "/" still lands under base; only ".." may climb, and that is refused.
  size_t first = relative.find_first_not_of('/');
  std::string rel = cleanPath(first == std::string_view::npos ? "" : relative.substr(first));
  if (rel == ".." || rel.rfind("../", 0) == 0)
    return failf("path {} leaves {}", std::string(relative), base);
  if (rel == ".") return cleanPath(base);
  return joinPath(base, rel);
}

Result<std::string> resolveInTree(const PrivilegedSeam& seam, const std::string& root, std::string_view pathInTree, FinalLink final) {
  std::string rootClean = cleanPath(root);
  std::vector<std::string> pending = splitElements(pathInTree);
  std::vector<std::string> resolved;  // elements below root, all resolved
  int links = 0;
  // Process elements left to right; a link's target replaces it in `pending`.
  size_t idx = 0;
  while (idx < pending.size()) {
    std::string part = pending[idx];
    bool last = idx + 1 == pending.size();
    ++idx;
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();  // ".." at the tree's top stays at the top
      continue;
    }
    std::string host = rootClean;
    for (auto& r : resolved) host += "/" + r;
    host += "/" + part;
    Element element = examine(seam, host);
    if (element.kind == Kind::Unknown) return fail(element.target);
    if (element.kind == Kind::Plain || (last && final == FinalLink::Keep)) {
      resolved.push_back(part);
      continue;
    }
    if (++links > kMaxLinks) return failf("too many levels of symbolic links in {}", std::string(pathInTree));
    std::string target = std::move(element.target);
    std::vector<std::string> rest(pending.begin() + static_cast<long>(idx), pending.end());
    std::vector<std::string> next = splitElements(target);
    if (!target.empty() && target.front() == '/') resolved.clear();  // absolute: from the tree's root
    next.insert(next.end(), rest.begin(), rest.end());
    pending = std::move(next);
    idx = 0;
  }
  std::string out = rootClean;
  for (auto& r : resolved) out += "/" + r;
  return out;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return joinPath(buf, path);
}

}  // namespace oak::base
