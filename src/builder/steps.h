#pragma once
// The steps of a build, as a failure names the one it stopped in (the JSON document's
// failed_step and the build's own error context).

#include <cstddef>
#include <string>
#include <string_view>

namespace oak::builder {

enum class Step { Recipe, Options, Sandbox, Privilege, WorkDirectory, Extract, Stage, DiskImage, Copy };

// "recipe", "options", "sandbox", "privilege", "work directory", "extract", "stage",
// "disk image", "copy".
constexpr std::string_view stepName(Step step) {
  switch (step) {
    case Step::Recipe: return "recipe";
    case Step::Options: return "options";
    case Step::Sandbox: return "sandbox";
    case Step::Privilege: return "privilege";
    case Step::WorkDirectory: return "work directory";
    case Step::Extract: return "extract";
    case Step::Stage: return "stage";
    case Step::DiskImage: return "disk image";
    case Step::Copy: return "copy";
  }
  return "";
}

// A stage's step as a failure names it: "stage N (TYPE)", N counted from 1.
std::string stageStepName(size_t index, std::string_view type);

}  // namespace oak::builder
