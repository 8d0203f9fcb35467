#include "base/runner.h"
#include "cli/app.h"

int main(int argc, char** argv) {
  oak::base::installInterruptHandlers();
  int status = oak::cli::runApp(argc, argv);
  // An interrupted build has released what it held; it still ends as a failure.
  if (oak::base::interrupted() && status == 0) status = 1;
  return status;
}
