#include "base/logger.h"
#include "base/strings.h"
#include "builder/builder.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/copy_file.h"
#include "cli/json_result.h"
#include "recipe/recipe.h"

namespace oak::cli {

namespace {

base::Level buildLevel(const GlobalOptions& global, const BuildOptions& options) {
  if (global.verbose) return base::Level::Debug;
  if (options.quiet) return base::Level::Error;
  return base::Level::Info;
}

std::string metadataEntry(const builder::BuildResult& result, const std::string& key) {
  auto it = result.metadata.find(key);
  return it == result.metadata.end() ? std::string() : it->second;
}

void printJsonReport(const recipe::Recipe& recipe, const builder::BuildResult& result, const BuildOptions& options) {
  BuildReport report;
  report.recipe = recipe.name;
  report.baseImage = recipe.baseImage;
  report.stages = static_cast<int>(recipe.stages.size());
  report.outputFormats = recipe.output.formats;
  report.imagePath = result.imagePath;
  for (const auto& image : result.images) report.images.push_back({image.format, image.path, image.bytes});
  report.workDirectory = metadataEntry(result, "work_dir");
  report.buildTime = base::rfc3339Now();
  if (!options.output.empty()) {
    // In this mode a failed copy is part of the report, not a failure of the command.
    if (auto copied = copyFile(disk::imageForOutput(result.imagePath, result.images, options.output), options.output); !copied) {
      report.success = false;
      report.error = copied.error().message();
      report.exitCode = 1;
    } else {
      report.outputFile = options.output;
    }
  }
  writeOut(renderBuildReport(report));
}

}  // namespace

base::Status runBuild(const GlobalOptions& global, const BuildOptions& options, const std::string& recipePath) {
  const base::Level level = buildLevel(global, options);
  const bool chatty = !options.quiet;

  auto loaded = recipe::loadRecipe(recipePath);
  if (!loaded) return base::failWrap(loaded.error(), "failed to load recipe");
  const recipe::Recipe recipe = std::move(*loaded);
  OAK_TRY_WRAP(recipe.validate(), "recipe validation failed");

  if (chatty) {
    out("✅ Recipe loaded: {}\n", recipe.name);
    out("📦 Base image: {}\n", recipe.baseImage);
    out("🔧 Stages: {}\n", recipe.stages.size());
    out("📤 Output formats: {}\n", base::formatList(recipe.output.formats));
  }

  builder::Builder builder(recipe, global.workDir, level);
  if (chatty) out("\n🚀 Starting build...\n");

  auto built = builder.build();
  if (!built) return base::failWrap(built.error(), "build failed");
  const builder::BuildResult& result = *built;

  if (options.jsonOutput) {
    printJsonReport(recipe, result, options);
  } else {
    if (chatty) {
      out("\n✅ Build completed successfully!\n");
      out("📁 Image created: {}\n", result.imagePath);
      out("📊 Work directory: {}\n", metadataEntry(result, "work_dir"));
    }
    if (!options.output.empty()) {
      OAK_TRY_WRAP(copyFile(disk::imageForOutput(result.imagePath, result.images, options.output), options.output), "failed to copy to output");
      if (chatty) out("📋 Copied to: {}\n", options.output);
    }
  }

  if (options.clean) {
    auto cleaned = builder.cleanup();
    if (chatty) {
      if (!cleaned)
        out("⚠️  Warning: cleanup failed: {}\n", cleaned.error().message());
      else
        out("🧹 Cleanup completed\n");
    }
  }
  return {};
}

CommandDef buildCmd(const GlobalOptions& global, BuildOptions& options) {
  return CommandDef{
      .name = "build",
      .use = "build [RECIPE_PATH]",
      .shortHelp = "Build OS image from recipe",
      .longHelp = "Build an OS image from a oakrune recipe file.\n\n"
                  "Examples:\n"
                  "  oakrune build recipes/debian-desktop.yml\n"
                  "  oakrune build --output my-image.img recipes/debian-server.yml\n"
                  "  oakrune build --work-dir /tmp/custom-build recipes/debian-gaming.yml\n"
                  "  oakrune build --json --quiet recipes/debian-server.yml  # CI/CD mode",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"output", "o", "Output path for the image", nullptr, &options.output, "PATH"},
                  {"clean", "c", "Clean up work directory after build", &options.clean, nullptr, ""},
                  {"json", "j", "Output results in JSON format (CI/CD friendly)", &options.jsonOutput, nullptr, ""},
                  {"quiet", "q", "Suppress non-essential output (CI/CD friendly)", &options.quiet, nullptr, ""}},
      .run = [&global, &options](const std::vector<std::string>& args) { return runBuild(global, options, args.front()); }};
}

}  // namespace oak::cli
