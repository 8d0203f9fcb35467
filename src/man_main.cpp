// Prints the manual page oakrune(1) to standard output; the build runs it to make the page.
//   oakrune-man [DATE]
#include <cstdio>
#include <string>

#include "cli/app.h"

int main(int argc, char** argv) {
  const std::string page = oak::cli::manPageText(argc > 1 ? argv[1] : "");
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
