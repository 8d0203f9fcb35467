#pragma once
// The sha256 of each installed package's .deb, as apt's own records (the Packages
// lists it fetched into the tree) give it.

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "stage/tree_writer.h"

namespace oak::provenance {

// name, version, architecture
using PackageKey = std::tuple<std::string, std::string, std::string>;

// The SHA256 field of every paragraph of one Packages text, by package. Fed in pieces
// of any size, so a list of tens of megabytes is never held whole.
class PackagesScanner {
 public:
  void feed(std::string_view chunk);
  // The last paragraph, when the text does not end with a blank line.
  std::map<PackageKey, std::string> finish();

 private:
  void line(std::string_view text);
  void endParagraph();
  std::string partial_;
  std::string name_, version_, architecture_, sha256_;
  std::map<PackageKey, std::string> found_;
};

// Every var/lib/apt/lists/*_Packages file of the tree, scanned; a tree without lists
// has none. Only regular files are read (links resolved inside the tree).
base::Result<std::map<PackageKey, std::string>> aptDebDigests(const stage::TreeWriter& tree);

}  // namespace oak::provenance
