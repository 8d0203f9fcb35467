#pragma once
// The one sanitiser for text that came from outside the tool (a registry, a base
// image, a guest, a host program's words about them) on its way to a terminal.

#include <string>
#include <string_view>

namespace oak::base {

// Whether the text is meant as one line (a table cell, a message) or as several
// (a command's output).
enum class TextLines { One, Many };

// `text` with nothing a terminal acts on: every C0 and C1 control (so no escape
// sequence can begin), DEL, the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) and every byte of invalid UTF-8 become U+FFFD.
// Tab stays; in Many a line end stays too (CR LF as LF), in One a line end
// becomes a space. Plain text passes unchanged.
std::string terminalSafe(std::string_view text, TextLines lines = TextLines::One);

}  // namespace oak::base
