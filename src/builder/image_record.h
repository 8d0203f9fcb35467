#pragma once
// The image record: a small file beside the work directory's image that says what the
// image was made from (the finished tree's cached state, the output settings, the
// partition layout, what the stages left for the image step, the tool's version) and
// which files it is. A rebuild whose inputs are all the same keeps the image. The
// record exists only while that is true: it is written once the image step fully
// succeeded and removed before anything changes the image.

#include <string>
#include <vector>

#include "cache/build_cache.h"
#include "disk/image.h"
#include "recipe/recipe.h"
#include "target/stage_context.h"

namespace oak::builder {

// WORK/output/NAME.img.json
std::string imageRecordPath(const std::string& rawImage);

// The inputs as one canonical text. Fails only for output settings the image step
// would refuse anyway.
base::Result<std::string> imageInputs(const recipe::Recipe& recipe, const target::BuildRecord& record,
                                      const cache::TreeState& tree);

// The recorded images when the record names exactly `inputs` and every file it lists
// is still the one it recorded (size and change time); nothing otherwise.
std::optional<std::vector<disk::ImageFile>> recordedImages(const std::string& rawImage, const std::string& inputs);

// Written atomically; a failure only means the next build makes the image again.
base::Status writeImageRecord(const std::string& rawImage, const std::string& inputs,
                              const std::vector<disk::ImageFile>& images);
// A missing record is fine.
void forgetImageRecord(const std::string& rawImage);

}  // namespace oak::builder
