#pragma once
// What a stage handler may use: the tree (through its TreeWriter), its own stage
// directory, the work directory's layout and the logger. Handlers never see the Builder.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/work_layout.h"
#include "recipe/architecture.h"
#include "recipe/recipe.h"
#include "recipe/validate.h"
#include "repro/ids.h"
#include "stage/tree_writer.h"

namespace oak::stage {

struct StageContext {
  const TreeWriter& tree;
  std::string stageDir;
  const base::WorkLayout& work;
  const base::Logger& logger;
  // The environment of the tree's programs, the one `tree` runs them with: the sources
  // stage names the proxy in it for every stage after it.
  base::SandboxEnvironment& sandbox;
  // A handler that found nothing to do clears this: the stage then leaves no marker.
  bool wantMarker = true;
  // Set with SOURCE_DATE_EPOCH: what a stage would draw at random is derived from it.
  std::optional<repro::Seed> seed{};
  // The recipe being built, for a stage that keeps what the finished tree will hold
  // (an OSTree commit: the package sources as the image names them). Set by the builder.
  const recipe::Recipe* recipe = nullptr;
  // What the image is built for: the kernel stage's default package and console.
  recipe::Architecture arch = recipe::Architecture::Amd64;
};

using StageHandler = base::Status (*)(StageContext&, const recipe::Options&);

// What the stages tell the steps after them (the disk image): filled through the
// rows, for stages that ran and for stages restored from the cache alike.
struct BuildFacts {
  std::string kernelArgs;                    // the kernel stage's kernel_args; empty for the default
  std::optional<std::string> kernelVersion;  // the newest kernel the kernel stage left in /boot
  bool growRoot = false;  // the cloud-init stage's: the root grows unless output.grow_root says otherwise
  std::optional<std::string> hostName;  // the network stage's hostname
  bool staticDns = false;  // the network stage's static name servers, written to /etc/resolv.conf without resolved
  // The Builder's own part, set before the first stage: with SOURCE_DATE_EPOCH the stages
  // and the disk step derive from it what they would draw at random.
  std::optional<repro::Seed> seed{};
};

// A row's part of the facts, from the stage's options and the tree it left.
using FactsFill = void (*)(const TreeWriter& tree, const recipe::Options& options, BuildFacts& facts);

// How the stage cache treats a stage: its whole result is the tree (it stays in the
// cached prefix), or it also writes into the work directory, which an entry does not
// hold (the prefix ends before it).
enum class CacheRule { KeptInPrefix, EndsPrefix };

// One stage type: everything the builder, validate and the cache know of it. Each
// subsystem defines its rows beside their handlers; builder/stage_table.cpp lists them.
struct StageRow {
  std::string_view type;
  StageHandler handler;
  std::string_view markerFile;  // written into the stage directory after success
  std::string_view markerText;
  recipe::StageRules rules;
  CacheRule cache;
  FactsFill facts = nullptr;  // for a stage whose result later steps read
};

// The row of a stage type, or nullptr for a type the tool does not know.
using RowLookup = const StageRow* (*)(std::string_view type);

}  // namespace oak::stage
