#pragma once
// The package sources of the tree and the caching-proxy rewrite of their addresses.

#include <string>
#include <vector>

#include "base/error.h"
#include "recipe/recipe.h"
#include "stage/tree_writer.h"

namespace oak::system {

// A file of the tree as a step writes it whole, and the error context of its write.
struct TreeFile {
  std::string path;  // as the installed system sees it
  std::string content;
  std::string failure;
};

// The package source lists the finished image keeps: those every sources stage of
// `recipe` writes, in order, naming the mirror itself rather than the build's proxy.
base::Result<std::vector<TreeFile>> finishedSources(const recipe::Recipe& recipe);

// Writes them into `tree` (mode 0644).
base::Status writeFinishedSources(const stage::TreeWriter& tree, const std::vector<TreeFile>& files);

// The build's last word on the sources: the proxy served the build only, so the
// lines every sources stage of `recipe` wrote are written again naming the mirror
// itself. Repeats exactly when run again.
base::Status pointSourcesAtTheMirror(const stage::TreeWriter& tree, const recipe::Recipe& recipe);

// A mirror address (or a "deb URL ..." line) rewritten to go through an
// apt-cacher-ng at `cacheURL`; anything that is not http(s) comes back as given.
std::string convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL);

}  // namespace oak::system
