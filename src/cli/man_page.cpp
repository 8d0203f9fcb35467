/*
 * Writes the manual page as roff source, mostly from the command tree, so that its commands and
 * options follow the help texts. manPage joins the sections in page order: generated ones first,
 * then fixed blocks for the environment, exit status, files and related pages. Tree text that the
 * reader is to see passes through roffEscape exactly once, while the fixed blocks are roff already
 * and are appended as they stand. The section helpers return whole lines ending in a newline,
 * which lets them be joined without separators.
 */
#include "cli/man_page.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace oak::cli {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022, the help texts' list mark

// The text is escaped before the font codes are added; the other way round, the codes would be
// printed as text. The closing code goes back to roman, not to the font before, so these do not
// nest.
std::string bold(std::string_view text) { return "\\fB" + roffEscape(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roffEscape(text) + "\\fR"; }

std::string optionTerm(const OptionDef& option) {
  // With "w", "work-dir" and "DIR" the term is -w, --work-dir in bold, then DIR in italics, all on
  // one line, because .TP takes just the next line as its tag.
  std::string term = option.shortName.empty() ? "" : bold("-" + option.shortName) + ", ";
  term += bold("--" + option.longName);
  // Any option that names its value takes one, whatever it binds to.
  if (option.text || !option.valueName.empty())
    term += " " + italic(option.valueName.empty() ? "TEXT" : option.valueName);
  return term;
}

// Tagged paragraphs, sorted by long name as in the help texts.
std::string optionList(std::vector<OptionDef> options) {
  // The list is a copy, so sorting it leaves the tree's own order alone.
  std::sort(options.begin(), options.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.longName < b.longName; });
  std::string out;
  for (const auto& o : options) out += ".TP\n" + optionTerm(o) + "\n" + roffEscape(o.help) + "\n";
  return out;
}

std::string trimmedLeft(std::string_view line) {
  size_t start = line.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string() : std::string(line.substr(start));
}

// A help text as paragraphs. Its indented lines are either bullet items or lines
// kept as written (examples), so they become list items or unfilled blocks.
std::string prose(std::string_view text) {
  enum class Mode { Fill, Verbatim, Items };
  // Items stand one to a line, as in the help texts.
  auto enter = [](Mode mode) -> std::string {
    switch (mode) {
      // What is opened here has to be undone by the same mode in leave(), in reverse order: .nf by
      // .fi, then .RS by .RE. For items, .PD without a number brings back the default spacing.
      case Mode::Verbatim: return ".RS 4\n.nf\n";
      case Mode::Items: return ".PD 0\n";
      default: return "";
    }
  };
  auto leave = [](Mode mode) -> std::string {
    switch (mode) {
      case Mode::Verbatim: return ".fi\n.RE\n";
      case Mode::Items: return ".PD\n";
      default: return "";
    }
  };
  std::string out;
  size_t pos = 0;
  // The last paragraph sets pos one past the end to stop the loop. A text ending in an empty line
  // gives one more pass with an empty paragraph, which the blank check drops.
  while (pos <= text.size()) {
    size_t end = text.find("\n\n", pos);
    std::string_view paragraph = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 2;
    if (paragraph.find_first_not_of("\n ") == std::string_view::npos) continue;

    out += ".PP\n";
    Mode mode = Mode::Fill;
    size_t lineStart = 0;
    while (lineStart <= paragraph.size()) {
      size_t lineEnd = paragraph.find('\n', lineStart);
      std::string_view line = paragraph.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                            : lineEnd - lineStart);
      lineStart = lineEnd == std::string_view::npos ? paragraph.size() + 1 : lineEnd + 1;
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      if (line.empty()) continue;

      const bool indented = line.front() == ' ';
      std::string body = trimmedLeft(line);
      const bool item = indented && std::string_view(body).starts_with(kBullet);
      // The mode is chosen line by line. For "Shows:", "  • Size", "Done" it goes from Fill to
      // Items, writing .PD 0, and back to Fill, writing .PD and .PP. A bullet at the left margin
      // counts as plain text.
      const Mode next = item ? Mode::Items : indented ? Mode::Verbatim : Mode::Fill;
      // Text after a list starts a paragraph of its own, back at the left margin.
      if (next != mode) out += leave(mode) + (mode == Mode::Items ? ".PP\n" : "") + enter(next);
      if (item) {
        // The bullet's bytes are cut off because .IP prints a mark of its own; keeping them would
        // show two.
        out += ".IP \\(bu 2\n" + roffEscape(trimmedLeft(std::string_view(body).substr(kBullet.size()))) + "\n";
      } else {
        out += roffEscape(body) + "\n";
      }
      mode = next;
    }
    // Closes a block still open at the paragraph's end, since the next one starts in Fill and
    // would otherwise stay unfilled or without spacing.
    out += leave(mode);
  }
  return out;
}

// "oakrune: Debian-based OS image builder" names the tool once already.
std::string whatis(const CommandTree& tree) {
  std::string_view about = tree.root.shortHelp;
  const std::string prefix = tree.root.use + ": ";
  if (about.starts_with(prefix)) about.remove_prefix(prefix.size());
  return roffEscape(about);
}

std::string synopsis(const CommandTree& tree) {
  std::string out = ".SH SYNOPSIS\n.nf\n";
  std::vector<OptionDef> own = tree.root.options;
  own.push_back(helpOption(tree.root));
  std::string rootLine = bold(tree.root.use);
  for (const auto& o : own) rootLine += " [" + bold("--" + o.longName) + "]";
  out += rootLine + "\n";
  for (const auto& c : tree.commands) {
    std::string_view rest = c.use;
    // The use line begins with the command's name, which is printed in bold separately: "build
    // [RECIPE_PATH]" leaves " [RECIPE_PATH]". The min keeps the cut in range when the use line is
    // shorter than the name.
    rest.remove_prefix(std::min(rest.size(), c.name.size()));
    out += bold(tree.root.use + " " + c.name) + roffEscape(rest) + " [" + italic("options") + "]\n";
  }
  return out + ".fi\n";
}

std::string commands(const CommandTree& tree) {
  std::string out = ".SH COMMANDS\nEvery command also accepts " + optionTerm(helpOption(tree.root)) +
                    " and the global options.\n";
  for (const auto& c : tree.commands) {
    out += ".SS " + roffEscape(c.name) + "\n";
    out += prose(c.longHelp.empty() ? c.shortHelp : c.longHelp);
    // .PP ends the help text's last paragraph; without it this line would be filled into it.
    if (!c.options.empty()) out += ".PP\nOptions of " + bold(c.name) + ":\n" + optionList(c.options);
  }
  return out;
}

// This block and the three after it bypass roffEscape, so hyphens and leading dots must be written
// as roff by hand. Option and variable names here do not follow the tree: renaming one means
// editing this text too.
constexpr const char* kEnvironment = R"(.SH ENVIRONMENT
.TP
.B APT_CACHER_NG_URL
Names an apt\-cacher\-ng caching proxy, such as
.IR http://127.0.0.1:3142 .
When it is set, the sources stage fetches every mirror address through that
proxy and looks for no other.
When it is not set, the stage probes a few well\-known proxy addresses
(private\-network ones among them) before it falls back to the mirror itself,
so set it wherever that probing is unwanted.
A recipe's sources stage may also set it with its
.B apt_cacher_ng
option.
.TP
.BR OAKRUNE_SECURE_BOOT_KEY ", " OAKRUNE_SECURE_BOOT_CERTIFICATE
The PEM key and certificate that sign systemd\-boot and the unified kernel
images of a
.B "boot: uki"
recipe when
.B \-\-secure\-boot\-key
and
.B \-\-secure\-boot\-certificate
are not given; they take the place of the recipe's
.BR output.secure_boot .
Only the paths are read: the key is passed to sbsign by its path.
)";

constexpr const char* kExitStatus = R"(.SH EXIT STATUS
.TP
.B 0
The command succeeded.
.TP
.B 1
The command failed: a bad command line, an invalid recipe, a failed build or
copy, or a build interrupted by SIGINT, SIGTERM or SIGHUP (after it released
its mounts and loop devices).
A build of several variants exits 1 when any of them failed; the others were
still built.
In JSON mode the status equals the document's
.BR exit_code .
)";

constexpr const char* kFiles = R"(.SH FILES
.TP
.I /tmp/oakrune\-build
The default work directory of a build: the root file system
.RI ( rootfs ),
one directory per stage under
.I stages
and the image under
.IR output/NAME.img .
.B \-\-work\-dir
chooses another.
A build of several variants gives each its own work directory,
.IR variants/VARIANT ,
below it, and names its images
.IR NAME\-VARIANT.img .
.TP
.I recipes
The directory, relative to the current one, that
.B list
scans for recipe files
.RI ( *.yml ", " *.yaml ).
.TP
.I /tmp/oakrune\-container\-info
Scratch directory of the
.B container
command.
)";

constexpr const char* kSeeAlso = R"(.SH SEE ALSO
.BR podman (1),
.BR docker (1),
.BR sudo (8),
.BR bwrap (1),
.BR qemu\-img (1),
.BR parted (8),
.BR mkfs.ext4 (8),
.BR grub\-install (8),
.BR veritysetup (8),
.BR ostree (1)
)";

}  // namespace

std::string roffEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool lineStart = true;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Roff reads a line starting with a dot or an apostrophe as a request and would swallow it.
    // The zero-width \& in front prevents that: ".yml" becomes "\&.yml". The start of the text
    // counts as a line start, as the caller may place it there; elsewhere the mark prints nothing.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    const base::Utf8Char u = base::decodeUtf8(text, i);
    if (u.length == 1) {
      switch (c) {
        case '\\': out += "\\e"; break;
        // A bare hyphen may be typeset as a typographic one; this form stays a minus that can be
        // copied into a shell.
        case '-': out += "\\-"; break;
        // A bare quote would end a quoted macro argument, such as those of .TH.
        case '"': out += "\\(dq"; break;
        default: out += c;
      }
      ++i;
      continue;
    }
    if (u.length == 0) {
      out += '?';  // a broken sequence: one mark per byte, never a stray byte in the page
      ++i;
      continue;
    }
    // Other characters become ASCII escapes of at least four hex digits: U+00E9 is written
    // \[u00E9].
    out += u.codePoint == 0x2022 ? std::string("\\(bu")
                                 : fmt::format("\\[u{:04X}]", static_cast<uint32_t>(u.codePoint));
    i += u.length;
  }
  return out;
}

std::string manPage(const CommandTree& tree, std::string_view version, std::string_view date) {
  // The root's use line serves as the program's name in the title, NAME and SYNOPSIS, so it has to
  // stay a bare name without arguments.
  const std::string name = tree.root.use;
  std::string upper = name;
  // The unsigned char matters: toupper is undefined for negative values, which a plain char may
  // hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  std::string out = ".\\\" Made from the command tree of " + name + "; change the help texts, not this page.\n";
  out += fmt::format(".TH {} 1 \"{}\" \"{} {}\" \"User Commands\"\n", roffEscape(upper), roffEscape(date),
                     roffEscape(name), roffEscape(version));
  out += ".SH NAME\n" + roffEscape(name) + " \\- " + whatis(tree) + "\n";
  out += synopsis(tree);
  out += ".SH DESCRIPTION\n" + prose(tree.root.longHelp.empty() ? tree.root.shortHelp : tree.root.longHelp);

  std::vector<OptionDef> own = tree.root.options;
  // The tree leaves -h/--help implied, so it is added to a copy of the root's options.
  own.push_back(helpOption(tree.root));
  out += ".SH OPTIONS\n" + optionList(own);
  out += commands(tree);
  out += ".SH GLOBAL OPTIONS\nAccepted by every command, before or after its name.\n" + optionList(tree.persistent);
  out += kEnvironment;
  out += kExitStatus;
  out += kFiles;
  out += kSeeAlso;
  return out;
}

}  // namespace oak::cli
