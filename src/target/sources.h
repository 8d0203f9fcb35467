#pragma once
// The package sources of the tree and the caching-proxy rewrite of their addresses.

#include <string>

namespace oak::target {

// A mirror address (or a "deb URL ..." line) rewritten to go through an
// apt-cacher-ng at `cacheURL`; anything that is not http(s) comes back as given.
std::string convertToAptCacherNG(const std::string& originalURL, const std::string& cacheURL);

}  // namespace oak::target
