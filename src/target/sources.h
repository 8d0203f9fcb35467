#pragma once
// The package sources of the tree and the caching-proxy rewrite of their addresses.

#include <string>

#include "base/error.h"
#include "recipe/recipe.h"
#include "target/tree_writer.h"

namespace oak::target {

// The build's last word on the sources: the proxy served the build only, so the
// lines every sources stage of `recipe` wrote are written again naming the mirror
// itself. Repeats exactly when run again.
base::Status pointSourcesAtTheMirror(const TreeWriter& tree, const recipe::Recipe& recipe);

// A mirror address (or a "deb URL ..." line) rewritten to go through an
// apt-cacher-ng at `cacheURL`; anything that is not http(s) comes back as given.
std::string convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL);

}  // namespace oak::target
