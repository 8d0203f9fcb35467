/*
 * Writes text to standard output or standard error by length, so zero bytes and percent signs pass
 * unchanged.
 */
#include "cli/console.h"

namespace oak::cli {

namespace {
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void writeOut(std::string_view text) { writeTo(stdout, text); }
void writeErr(std::string_view text) { writeTo(stderr, text); }

}  // namespace oak::cli
