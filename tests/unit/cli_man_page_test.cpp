// The manual page made from the command tree: roff escaping, and the tree's commands
// and options in their sections.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/command_tree.h"
#include "cli/man_page.h"

using namespace oak::cli;

namespace {

struct ManTree {
  bool verbose = false, json = false, version = false;
  std::string workDir, output;
  CommandTree tree;
  ManTree() {
    tree.root = CommandDef{.name = "",
                           .use = "oakrune",
                           .shortHelp = "oakrune: image builder",
                           .longHelp = "Builds images.\n\nFeatures:\n  \xE2\x80\xA2 Recipes\n  \xE2\x80\xA2 Containers",
                           .options = {{"version", "", "Show the version", &version, nullptr, ""}}};
    tree.persistent = {{"verbose", "v", "Enable verbose logging", &verbose, nullptr, ""},
                       {"work-dir", "w", "Working directory for builds", nullptr, &workDir, "DIR"}};
    CommandDef build{.name = "build", .use = "build [RECIPE_PATH]", .shortHelp = "Build it"};
    // Help text lines that roff would read as requests if they opened a line unguarded.
    build.longHelp =
        "Build an image.\n.oakrune files are read first\n'quoted' words too\n\n"
        "Examples:\n  oakrune build --json r.yml\n  .hidden.yml works";
    build.options = {{"output", "o", "Output path (-o -)", nullptr, &output, "PATH"},
                     {"json", "j", "JSON please", &json, nullptr, ""},
                     // Bound elsewhere than `text` (a repeatable option), yet it names its value.
                     {"run", "", "Run CMD", nullptr, nullptr, "CMD"}};
    tree.commands.push_back(build);
    tree.commands.push_back(CommandDef{.name = "list", .use = "list", .shortHelp = "List recipes"});
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(CliManPage, EscapesWhatRoffWouldInterpret) {
  struct {
    std::string in, out;
  } cases[] = {
      {"--work-dir", "\\-\\-work\\-dir"},
      {".starts a line", "\\&.starts a line"},
      {"'starts a line", "\\&'starts a line"},
      {"a\n.b\n'c\nd.e f'g", "a\n\\&.b\n\\&'c\nd.e f'g"},  // only at the start of a line
      {"C:\\dir \"q\"", "C:\\edir \\(dqq\\(dq"},
      {"\xE2\x80\xA2 item", "\\(bu item"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xA6", "caf\\[u00E9] \\[u1F4E6]"},
      {"cut \xE2\x80", "cut ??"},  // a broken sequence never reaches the page as raw bytes
      {"\xFF\xC3", "??"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(roffEscape(c.in), c.out) << c.in;
}

TEST(CliManPage, CommandsWithTheirOptionsAndGlobalOptions) {
  ManTree t;
  const std::string page = manPage(t.tree, "1.2.3", "2024-05-01");
  EXPECT_NE(page.find("\n.TH OAKRUNE 1 \"2024\\-05\\-01\" \"oakrune 1.2.3\" \"User Commands\"\n"), page.npos);
  EXPECT_NE(page.find(".SH NAME\noakrune \\- image builder\n"), std::string::npos) << page;

  // The sections in their order.
  size_t at = 0;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "GLOBAL OPTIONS",
                              "ENVIRONMENT", "EXIT STATUS", "FILES", "SEE ALSO"}) {
    size_t found = page.find(".SH " + std::string(section) + "\n", at);
    ASSERT_NE(found, std::string::npos) << section << "\n" << page;
    at = found;
  }
  EXPECT_NE(page.find("\\fBoakrune build\\fR [RECIPE_PATH] [\\fIoptions\\fR]\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-version\\fR\nShow the version\n"), page.npos) << page;

  // build's options, sorted, inside build's subsection and before the next one.
  const size_t build = page.find(".SS build\n"), list = page.find(".SS list\n");
  ASSERT_LT(build, list);
  const size_t json = page.find(".TP\n\\fB\\-j\\fR, \\fB\\-\\-json\\fR\nJSON please\n");
  const size_t output = page.find(".TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIPATH\\fR\nOutput path (\\-o \\-)\n");
  const size_t run = page.find(".TP\n\\fB\\-\\-run\\fR \\fICMD\\fR\nRun CMD\n");
  EXPECT_TRUE(build < json && json < output && output < run && run < list) << page;
  // A command without options has no options block.
  EXPECT_EQ(page.find("Options of", list), std::string::npos);
  EXPECT_NE(page.find(".SS list\n.PP\nList recipes\n"), std::string::npos);

  const size_t global = page.find(".SH GLOBAL OPTIONS\n");
  EXPECT_GT(page.find(".TP\n\\fB\\-w\\fR, \\fB\\-\\-work\\-dir\\fR \\fIDIR\\fR\nWorking directory for builds\n"),
            global);
  EXPECT_NE(page.find("\n.B APT_CACHER_NG_URL\n"), std::string::npos);
}

TEST(CliManPage, HelpTextBecomesParagraphsListsAndExamples) {
  ManTree t;
  const std::string page = manPage(t.tree, "1", "");
  EXPECT_NE(page.find(".SH DESCRIPTION\n.PP\nBuilds images.\n.PP\nFeatures:\n.PD 0\n.IP \\(bu 2\nRecipes\n"
                      ".IP \\(bu 2\nContainers\n.PD\n.SH OPTIONS\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".SS build\n.PP\nBuild an image.\n\\&.oakrune files are read first\n\\&'quoted' words too\n"
                      ".PP\nExamples:\n.RS 4\n.nf\noakrune build \\-\\-json r.yml\n\\&.hidden.yml works\n.fi\n.RE\n"),
            std::string::npos)
      << page;

  // Every line that opens with a control character is one of the requests the page means.
  const std::set<std::string> requests = {".\\\"", ".TH", ".SH", ".SS", ".PP", ".TP", ".IP", ".RS", ".RE", ".nf",
                                          ".fi",   ".PD", ".B",  ".BR", ".I",  ".IR", ".RI"};
  for (const auto& line : linesOf(page)) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    EXPECT_TRUE(requests.contains(line.substr(0, line.find(' ')))) << line;
  }
}
