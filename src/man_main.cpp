// Prints the manual page oakrune(1) to standard output; the build runs it to make the page.
//   oakrune-man [DATE]
//   oakrune-man --formats    the output formats as one line (the package description's list)
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/app.h"
#include "recipe/output_options.h"

int main(int argc, char** argv) {
  const bool formats = argc > 1 && std::string_view(argv[1]) == "--formats";
  const std::string text = formats ? oak::recipe::imageFormatList() + "\n"
                                   : oak::cli::manPageText(argc > 1 ? argv[1] : "");
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
