#pragma once
// Cache keys: a SHA-256 over the canonical text of everything that decides what a
// prefix of stages leaves in the tree.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "recipe/recipe.h"

namespace oak::cache {

// The tool's version as it enters the key (a new version never reuses old trees).
std::string_view toolVersion();

// What a key depends on besides the stages themselves.
struct KeyInputs {
  std::string baseDigest;     // the base image's digest from inspect
  std::string toolVersion;
  std::string defaultMirror;  // the sources stage's build-time default
  // SOURCE_DATE_EPOCH, empty when unset: stages derive salts and times from it.
  std::string sourceDateEpoch{};
  // The architecture the tree is built for, empty for amd64.
  std::string architecture{};
};

// The canonical JSON text of a value: maps with sorted keys, every scalar as its
// own JSON type (the string "1", the integer 1 and the float 1.0 differ).
std::string canonicalValue(const recipe::Value& value);

// The canonical text of the first `count` stages with the inputs: one line of JSON.
std::string canonicalText(const KeyInputs& inputs, const std::vector<recipe::Stage>& stages, size_t count);

// Lower-case hex SHA-256 of `data`.
base::Result<std::string> sha256Hex(std::string_view data);

// keys[i] is the key of the tree after stages 0..i.
base::Result<std::vector<std::string>> prefixKeys(const KeyInputs& inputs, const std::vector<recipe::Stage>& stages);

}  // namespace oak::cache
