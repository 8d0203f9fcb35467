/*
 * Turns a ProvenanceInput into the JSON text of an in-toto statement, using nothing but its
 * argument. Subjects are the files produced; the recipe goes under the external parameters, and
 * the base image followed by the packages under the resolved dependencies. The recipe, epoch,
 * privilege and subject keys are read back by recordedOf in verify.cpp, so renaming one here means
 * changing it there.
 */
#include "provenance/statement.h"

#include <nlohmann/json.hpp>

#include "sbom/spdx.h"

namespace oak::provenance {

using nlohmann::json;

std::string renderStatement(const ProvenanceInput& input) {
  json subjects = json::array();
  for (const auto& subject : input.subjects)
    subjects.push_back({{"name", subject.name}, {"digest", {{"sha256", subject.sha256}}}});

  json recipe = {{"name", input.recipeName}, {"file", input.recipeFile}, {"digest", {{"sha256", input.recipeSha256}}}};
  // A missing variant is written as an explicit null, whereas a missing sourceDateEpoch leaves its
  // key out, which recordedOf reads as unset.
  json external = {{"recipe", std::move(recipe)},
                   {"variables", json::object()},
                   {"variant", input.variant ? json(*input.variant) : json(nullptr)}};
  if (input.sourceDateEpoch) external["sourceDateEpoch"] = *input.sourceDateEpoch;

  json dependencies = json::array();
  json base = {{"name", input.baseImage}, {"uri", sbom::ociPurl(input.baseImage, input.baseDigest)}};
  // The digest is stored without its 7-character "sha256:" prefix. An empty digest or one of
  // another algorithm adds no digest entry.
  if (input.baseDigest.starts_with("sha256:")) base["digest"] = {{"sha256", input.baseDigest.substr(7)}};
  dependencies.push_back(std::move(base));
  for (const auto& p : input.packages) {
    json dependency = {{"name", p.name},
                       {"uri", sbom::debianPurl({p.name, p.version, p.architecture, ""})},
                       {"annotations", {{"version", p.version}, {"architecture", p.architecture}}}};
    if (!p.debSha256.empty()) dependency["digest"] = {{"sha256", p.debSha256}};
    dependencies.push_back(std::move(dependency));
  }

  json predicate = {
      {"buildDefinition",
       {{"buildType", kBuildType},
        {"externalParameters", std::move(external)},
        {"internalParameters", {{"privilege", input.privilege}}},
        {"resolvedDependencies", std::move(dependencies)}}},
      {"runDetails", {{"builder", {{"id", "urn:oakrune:builder"}, {"version", {{"oakrune", input.toolVersion}}}}}}}};
  json statement = {{"_type", kStatementType},
                    {"subject", std::move(subjects)},
                    {"predicateType", kPredicateType},
                    {"predicate", std::move(predicate)}};
  // The replace handler substitutes invalid UTF-8, where the default handler would throw. Sorted
  // keys come from the library's default object type.
  return statement.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace oak::provenance
