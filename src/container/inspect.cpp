/*
 * Pulls an image, asks the container runtime to inspect it, and turns the JSON answer into a
 * ContainerInfo. Control runs from getContainerInfo through pullImage and inspectImage to
 * parseInspectOutput, and a failure at one step ends the chain with an error. The parser is strict
 * about the outer shape, an array of objects, but lenient about the members it reads: one that is
 * missing or of the wrong type leaves an empty or zero value.
 */
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/runner.h"
#include "container/runtime.h"

namespace oak::container {
namespace {

using nlohmann::json;

// Checks the type before get, which would throw on a number or null.
std::string stringMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Numbers arrive as integers or floats; floats are cut toward zero, and values
// beyond the 64-bit range are clamped rather than left undefined.
std::int64_t sizeMember(const json& object) {
  auto it = object.find("Size");
  if (it == object.end() || !it->is_number()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Has to come before the is_number_integer test, which is also true for unsigned values:
  // 18446744073709551615 would otherwise be converted without the clamp.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // 12.7 becomes 12 and -12.7 becomes -12.
  double v = std::trunc(it->get<double>());
  if (std::isnan(v)) return 0;
  // The bound is 2^63, since kMax (2^63 - 1) has no exact double. Hence >= here, while -2^63 is
  // exact and itself a valid result, hence < below.
  if (v >= 9223372036854775808.0) return kMax;
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(v);
}

const char* typeWord(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    // Integers, unsigned integers and floats all end up here.
    default: return "number";
  }
}

}  // namespace

base::Result<ContainerInfo> parseInspectOutput(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The library's exception stops here, so callers see malformed text as an ordinary error
    // result.
    return base::failf("failed to parse inspect output: {}", e.what());
  }
  if (!doc.is_array())
    return base::failf("failed to parse inspect output: expected an array of objects, got {}", typeWord(doc));
  for (const auto& element : doc) {
    // A null element reads as an empty object, as a lenient decoder would take it.
    if (!element.is_object() && !element.is_null())
      return base::failf("failed to parse inspect output: expected an array of objects, got an element of type {}",
                         typeWord(element));
  }
  // Must precede front(), which is undefined on an empty array.
  if (doc.empty()) return base::fail("no inspect results found");

  // Only the first element fills the record, though the loop above has rejected the whole answer
  // if a later one had the wrong type.
  const json first = doc.front().is_null() ? json::object() : doc.front();
  ContainerInfo info;
  info.id = stringMember(first, "Id");
  info.digest = stringMember(first, "Digest");
  info.size = sizeMember(first);
  info.created = stringMember(first, "Created");
  info.arch = stringMember(first, "Architecture");
  info.os = stringMember(first, "Os");
  if (auto labels = first.find("Labels"); labels != first.end() && labels->is_object()) {
    // Labels with non-string values are skipped one by one; the rest are kept.
    for (const auto& [key, value] : labels->items())
      if (value.is_string()) info.labels[key] = value.get<std::string>();
  }
  if (auto layers = first.find("Layers"); layers != first.end() && layers->is_array()) {
    for (const auto& layer : *layers)
      if (layer.is_string()) info.layers.push_back(layer.get<std::string>());
  }
  return info;
}

base::Result<ContainerInfo> ContainerProcessor::getContainerInfo(const std::string& imageRef) const {
  logger_.info("Getting container info for: {}", imageRef);
  // The pull comes first so that the inspection finds the image in the runtime's local store.
  OAK_TRY_WRAP(pullImage(imageRef), "failed to pull image");
  auto info = inspectImage(imageRef);
  if (!info) return base::failWrap(info.error(), "failed to inspect image");
  return info;
}

base::Result<ContainerInfo> ContainerProcessor::inspectImage(const std::string& imageRef) const {
  logger_.info("Inspecting image: {}", imageRef);
  // Standard output alone is captured because it is parsed as JSON, and warnings mixed into it
  // would break the parse.
  OAK_ASSIGN(std::string out, base::runStep(base::cmd(getContainerRuntime(), {"inspect", imageRef},
                                                      base::Output::CaptureStdout),
                                            "failed to inspect image"));
  return parseInspectOutput(out);
}

}  // namespace oak::container
