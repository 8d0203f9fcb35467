#pragma once
// The files of an image the stage cache keeps are its own sparse copies, each known
// by its fingerprint: XXH3-128 of its data segments together with where each lies,
// so a changed byte, a block punched into a hole and a hole written as data all show.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace oak::cache {

// Which file a fingerprint taken while copying describes.
enum class Fingerprinted {
  Source,  // the file read: checked against the one kept while a kept file is copied out
  Copy,    // the file written: kept with it
};

// Copies the first `size` bytes of `in` into the new, empty file `out` (a clone where
// the file system shares blocks, else the data segments only, so the copy stays sparse)
// and gives the fingerprint of the bytes `out` holds, with the hole map `of` names.
// The bytes are read once; an interrupt stops the copy.
base::Result<std::string> copyFingerprinted(int in, int out, off_t size, Fingerprinted of, const std::string& src,
                                            const std::string& dst);

}  // namespace oak::cache
