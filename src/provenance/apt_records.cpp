/*
 * Builds a map from package name, version and architecture to the sha256 of its .deb out of the
 * apt list files in a tree. aptDebDigests reads each file in blocks and passes them to feed, which
 * cuts them into lines; line collects four fields and endParagraph turns them into an entry.
 * finish has to follow the last block and moves the map out, so each file gets a scanner of its
 * own.
 */
#include "provenance/apt_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/owners.h"
#include "base/paths.h"
#include "base/strings.h"

namespace oak::provenance {

void PackagesScanner::feed(std::string_view chunk) {
  for (size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
    if (partial_.empty()) {
      line(chunk.substr(0, newline));
    } else {
      // A line cut by a block's end is joined here: after "Vers" and then "ion: 1\n", line sees
      // "Version: 1".
      partial_.append(chunk.substr(0, newline));
      line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(newline + 1);
  }
  // Only the fields read here are kept past a chunk's end; a long description line is not.
  if (partial_.size() < 4096) partial_.append(chunk.substr(0, 4096 - partial_.size()));
}

void PackagesScanner::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (base::trimSpace(text).empty()) return endParagraph();
  // Continuation lines are skipped, so an indented "Version:" inside a description cannot replace
  // the real field.
  if (text.front() == ' ' || text.front() == '\t') return;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view field = text.substr(0, colon);
  const std::string value = base::trimSpace(text.substr(colon + 1));
  if (field == "Package") name_ = value;
  else if (field == "Version") version_ = value;
  else if (field == "Architecture") architecture_ = value;
  else if (field == "SHA256") sha256_ = value;
}

void PackagesScanner::endParagraph() {
  // An incomplete paragraph is dropped, as is a digest that is not 64 characters long. For a
  // repeated package the first digest stays.
  if (!name_.empty() && !version_.empty() && !architecture_.empty() && sha256_.size() == 64)
    found_.try_emplace({name_, version_, architecture_}, sha256_);
  // Cleared even when nothing was stored, or the next paragraph could inherit a field it lacks.
  name_.clear();
  version_.clear();
  architecture_.clear();
  sha256_.clear();
}

std::map<PackageKey, std::string> PackagesScanner::finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  endParagraph();
  return std::move(found_);
}

base::Result<std::map<PackageKey, std::string>> aptDebDigests(const stage::TreeWriter& tree) {
  std::map<PackageKey, std::string> digests;
  auto lists = tree.resolve("var/lib/apt/lists");
  if (!lists || !base::exists(*lists)) return digests;
  base::Dir dir(*lists);
  if (!dir) return digests;
  std::vector<std::string> names;
  while (const dirent* entry = dir.next()) {
    const std::string name = entry->d_name;
    if (name.ends_with("_Packages")) names.push_back(name);
  }
  std::vector<char> buffer(1u << 20);
  for (const auto& name : names) {
    const std::string path = base::joinPath(*lists, name);
    // A FIFO or device placed there by the base image must not block or be read.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    // A list that cannot be opened is passed over, while a read error further down fails the whole
    // call.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    PackagesScanner scanner;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::systemError("read", path, errno));
      if (n == 0) break;
      scanner.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    for (auto& [key, sha] : scanner.finish()) digests.try_emplace(key, std::move(sha));
  }
  return digests;
}

}  // namespace oak::provenance
