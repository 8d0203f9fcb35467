#pragma once
// Console text of the commands: written and flushed at once, so it keeps its place
// among the output of host programs that share the same standard output.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace oak::cli {

void writeOut(std::string_view text);
void writeErr(std::string_view text);

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  writeOut(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace oak::cli
