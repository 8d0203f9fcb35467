#pragma once
// Path helpers: lexical cleaning, confinement of recipe text, and resolution of
// paths inside a root file system with that tree as "/".

#include <string>
#include <string_view>

#include "base/error.h"

namespace oak::base {

class PrivilegedSeam;  // base/runner.h

// Lexical clean ("a//b/../c" -> "a/c", "" -> ".").
std::string cleanPath(std::string_view path);

// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

// Last path element ("/a/b.txt" -> "b.txt").
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

// True when `name` can be used as one file name: not empty, no "/", not "." or "..".
bool isSafeFileName(std::string_view name);

// Joins recipe text onto `base` so that the result never leaves `base`: a leading
// slash still lands under `base`; ".." that would climb out is an error.
Result<std::string> joinConfined(const std::string& base, std::string_view relative);

enum class FinalLink { Follow, Keep };

// Maps `pathInTree` (absolute as the installed system sees it, or relative to the
// tree) to a host path below `root`, resolving every symbolic link with `root` as
// "/": absolute and relative links alike can never lead outside the tree. With
// FinalLink::Keep the last element is not followed (for removing or replacing a
// link). Missing elements are taken as they are. An element only root may look at
// is read through `seam`.
Result<std::string> resolveInTree(const PrivilegedSeam& seam, const std::string& root, std::string_view pathInTree,
                                  FinalLink final = FinalLink::Follow);

// Makes `path` absolute against the current directory (lexically).
std::string absolutePath(const std::string& path);

}  // namespace oak::base
