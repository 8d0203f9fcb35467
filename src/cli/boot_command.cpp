// `oakrune boot IMAGE`: boots a disk image under QEMU on its serial console and
// reports the boot's milestones, an optional login and the results of commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_result.h"
#include "cli/password_input.h"
#include "vm/boot_check.h"
#include "vm/firmware.h"
#include "vm/image_arch.h"
#include "vm/image_check.h"

namespace oak::cli {

namespace {

// Values are kept as typed: the option parser writes into these fields through pointers that
// bootCmd hands out, and makeRequest turns the text into checked numbers and choices. The initial
// values are what an absent option means, and bootCmd's help text repeats several of them, so a
// changed default has to change there too.
struct BootOptions {
  bool uefi = false;
  bool secureBoot = false;
  std::string vars;  // --vars: the Secure Boot variable store
  bool json = false;
  std::string arch;  // empty: the image's own
  std::string disk = "virtio";
  std::string memory = "1024";
  std::string timeout = "300";
  std::string accel = "auto";
  // Empty means no login is wanted; makeRequest then refuses passwordFile and run, which have no
  // use without a session.
  std::string login;
  std::string passwordFile;
  std::string keepLog;
  std::string sshPort;
  std::vector<std::string> run;
};

// Counted in bytes, not characters, for one --run value: 2048 bytes are accepted, 2049 are
// refused.
constexpr size_t kMaxCommandBytes = 2048;

// Both bounds are inclusive. from_chars takes no leading blank and no plus sign, ignores the
// locale, and reports a number too large for int as an error instead of wrapping it.
base::Result<int> parseNumber(const std::string& text, std::string_view option, int min, int max, std::string_view what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "300s" parses as 300 but stops at the "s", so it is an
  // error rather than 300.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return base::failf("invalid --{} \"{}\" ({} from {} to {})", option, text, what, min, max);
  return value;
}

// Tab and line breaks count as control characters, while bytes from 0x80 up pass, so UTF-8 text is
// accepted.
bool hasControl(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Gives a fixed length of 12 hex digits, 8 from one draw and 4 from the low 16 bits of another.
// The zero padding keeps that length for small draws: 0x1a and 0x3 give "0000001a0003".
std::string makeNonce() {
  std::random_device device;
  return fmt::format("{:08x}{:04x}", device(), device() & 0xffff);
}

// Checks go from cheap to costly: the option texts, then the image, then QEMU and the firmware on
// the host, and the password at the end. The first failure ends it, so later steps may rely on
// what earlier ones settled; the firmware and accelerator choices, for example, need m.guest.
base::Result<vm::BootRequest> makeRequest(const BootOptions& o, const std::string& image) {
  vm::BootRequest request;
  vm::QemuSetup& m = request.machine;
  m.image = image;
  // Parsed even when --arch is absent, so an empty text has to parse as well or a plain boot would
  // stop here. The value is used further down only when o.arch is not empty.
  const auto arch = recipe::parseArchitecture(o.arch);
  if (!arch) return base::failf("invalid --arch \"{}\" (choose amd64 or arm64)", o.arch);
  if (o.disk == "ide") {
    m.bus = vm::DiskBus::Ide;
  } else if (o.disk == "virtio") {
    m.bus = vm::DiskBus::Virtio;
  } else {
    return base::failf("invalid --disk \"{}\" (choose ide or virtio)", o.disk);
  }
  vm::AccelChoice accel;
  if (o.accel == "auto") {
    accel = vm::AccelChoice::Auto;
  } else if (o.accel == "kvm") {
    accel = vm::AccelChoice::Kvm;
  } else if (o.accel == "tcg") {
    accel = vm::AccelChoice::Tcg;
  } else {
    return base::failf("invalid --accel \"{}\" (choose auto, kvm or tcg)", o.accel);
  }
  OAK_ASSIGN(m.memoryMib, parseNumber(o.memory, "memory", 64, 1024 * 1024, "MiB"));
  OAK_ASSIGN(int seconds, parseNumber(o.timeout, "timeout", 1, 24 * 3600, "seconds"));
  request.timeout = std::chrono::seconds(seconds);
  if (!o.sshPort.empty()) {
    OAK_ASSIGN(int port, parseNumber(o.sshPort, "ssh-port", 1, 65535, "a port"));
    m.sshPort = port;
  }

  // An option that would have no effect without a login is an error, so a forgotten --login does
  // not pass for a successful check of the commands.
  if (o.login.empty()) {
    if (!o.passwordFile.empty()) return base::fail("--password-file needs --login USER");
    if (!o.run.empty()) return base::fail("--run needs --login USER");
  } else if (hasControl(o.login) || o.login.find_first_of(" :") != std::string::npos || o.login.front() == '-' ||
             o.login.size() > 256) {
    return base::failf("invalid --login \"{}\" (a user name)", o.login);
  }
  for (const auto& command : o.run) {
    // An empty or blank command is refused by the first test. A tab between words is refused too,
    // because hasControl counts it.
    if (command.find_first_not_of(" \t") == std::string::npos || hasControl(command) || command.size() > kMaxCommandBytes)
      return base::failf("invalid --run \"{}\" (one line of at most {} bytes without control characters)", command,
                         kMaxCommandBytes);
  }

  // The format has to be known first: the self-containment check and the architecture lookup below
  // both take it.
  OAK_ASSIGN(m.format, vm::detectImageFormat(image));
  // Before anything starts QEMU: it would open whatever file the image names.
  OAK_TRY(vm::requireSelfContained(image, m.format));
  // The image tells its architecture; --arch decides, with a line when the two differ.
  const auto told = vm::imageArchitecture(image, m.format);
  // --arch wins, then what the image tells, then amd64. With no --arch and an image that tells
  // arm64, the guest is arm64; if it tells nothing, amd64.
  m.guest = !o.arch.empty() ? *arch : told ? told->arch : recipe::Architecture::Amd64;
  if (!o.arch.empty() && told && told->arch != *arch)
    writeErr(fmt::format("⚠️  {} is an {} image ({}): booting it as {}, as --arch says\n", image,
                         recipe::factsOf(told->arch).name, told->evidence, recipe::factsOf(*arch).name));
  const recipe::ArchitectureFacts& facts = recipe::factsOf(m.guest);
  m.cpus = facts.bootCpus;
  // UEFI is used when asked for, when Secure Boot needs it, or when the architecture has no BIOS
  // boot, so such a guest gets UEFI without --uefi. renderJson repeats this rule for failures that
  // come before a request exists; keep the two alike.
  m.firmware = o.uefi || o.secureBoot || !facts.biosBoot ? vm::Firmware::Uefi : vm::Firmware::Bios;
  if (!o.vars.empty() && !o.secureBoot) return base::fail("--vars needs --secure-boot");
  if (o.secureBoot) {
    m.secureBoot = true;
    m.secureBootVars = o.vars;
    OAK_ASSIGN(const auto files, vm::secureBootFiles(m.guest, o.vars));
    OAK_TRY(vm::checkUefiFirmware(files));
  }
  // The transcript is written from the start; it must never replace the image.
  struct stat imageStat{}, logStat{};
  // Comparing device and inode instead of the paths also catches another spelling, a symbolic link
  // or a hard link to the image. A log that does not exist yet fails stat and is accepted.
  if (!o.keepLog.empty() && ::stat(o.keepLog.c_str(), &logStat) == 0 && ::stat(image.c_str(), &imageStat) == 0 &&
      logStat.st_dev == imageStat.st_dev && logStat.st_ino == imageStat.st_ino)
    return base::failf("--keep-log {} is the image itself", o.keepLog);
  OAK_TRY(vm::findQemu(m.guest));
  // With Secure Boot the firmware files were already checked above, and they are a different set
  // from the plain UEFI ones.
  if (m.firmware == vm::Firmware::Uefi && !m.secureBoot) OAK_TRY(vm::checkUefiFirmware(vm::firmwareFiles(m.guest)));
  m.accel = vm::resolveAccel(accel, vm::kKvmDevice, m.guest);

  request.keepLog = o.keepLog;
  request.script.commands = o.run;
  request.script.nonce = makeNonce();
  if (!o.login.empty()) {
    request.script.user = o.login;
    // Read last, so a misuse found above consumes nothing from standard input.
    auto password = o.passwordFile.empty()
                        ? readPasswordLine(STDIN_FILENO, "standard input", fmt::format("Password for {}: ", o.login))
                        : readPasswordFile(o.passwordFile);
    if (!password) return std::unexpected(password.error());
    request.script.password = std::move(*password);
  }
  return request;
}

// Keeps the fraction: 1500 ms gives 1.5.
double seconds(vm::Millis t) { return static_cast<double>(t.count()) / 1000.0; }

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Prints the banner once QEMU runs, then each milestone and command result once,
// as the dialogue reaches it.
class ProgressPrinter {
 public:
  ProgressPrinter(std::string banner, std::string user) : banner_(std::move(banner)), user_(std::move(user)) {}

  // Called repeatedly with the same growing dialogue, it prints only what is new since the last
  // call. The flags and printed_ hold that memory, so one printer has to serve the whole boot.
  void operator()(const vm::ConsoleDialogue& dialogue) {
    // The exchange leaves banner_ empty, which is what stops a second banner.
    if (!banner_.empty()) writeOut(std::exchange(banner_, std::string()));
    const vm::Milestones& m = dialogue.milestones();
    line(m.firstOutput, firstOutput_, "first output");
    line(m.kernel, kernel_, "kernel started");
    line(m.loginPrompt, loginPrompt_, "login prompt");
    line(m.loggedIn, loggedIn_, "logged in as " + user_);
    const auto& results = dialogue.results();
    // printed_ outlives the call: with one result printed and two present, only the second is
    // written. This relies on results being appended and never reordered.
    for (; printed_ < results.size(); ++printed_) {
      const auto& r = results[printed_];
      out("--- {} (exit status {})\n", r.command, r.exitStatus);
      if (!r.output.empty()) writeOut(r.output + "\n");
    }
  }

 private:
  // Does nothing until the milestone has a time, then prints it once and sets `done`, which refers
  // to the caller's flag.
  void line(const std::optional<vm::Millis>& at, bool& done, const std::string& what) {
    if (!at || done) return;
    done = true;
    out("   {:<22} {:6.1f} s\n", what, seconds(*at));
  }

  std::string banner_;
  std::string user_;
  bool firstOutput_ = false, kernel_ = false, loginPrompt_ = false, loggedIn_ = false;
  size_t printed_ = 0;
};

// `request` is null when the options or the image were refused, and `report` is null when the
// check gave no result. Fields that depend on either are left out, so a reader of the JSON must
// expect them to be missing.
std::string renderJson(const BootOptions& o, const std::string& image, const vm::BootRequest* request,
                       const vm::BootReport* report, const std::string& error) {
  nlohmann::json doc = nlohmann::json::object();
  doc["image"] = image;
  // Before the request is made, as the options say.
  const auto arch = request ? std::optional(request->machine.guest) : recipe::parseArchitecture(o.arch);
  const bool uefi = request ? request->machine.firmware == vm::Firmware::Uefi
                            : o.uefi || o.secureBoot || (arch && !recipe::factsOf(*arch).biosBoot);
  doc["firmware"] = uefi ? "uefi" : "bios";
  // An --arch that does not parse is echoed as typed. For amd64 the key is left out, so its
  // absence means amd64.
  if (!arch) {
    doc["architecture"] = o.arch;
  } else if (*arch != recipe::Architecture::Amd64) {
    doc["architecture"] = std::string(recipe::factsOf(*arch).name);
  }
  doc["disk"] = o.disk;
  if (o.secureBoot) doc["secure_boot"] = true;
  if (request) {
    doc["accel"] = std::string(vm::accelName(request->machine.accel));
    doc["format"] = std::string(vm::formatName(request->machine.format));
    doc["memory_mib"] = request->machine.memoryMib;
  }
  if (!o.login.empty()) doc["user"] = o.login;
  // Without a report this is false, so a refused request gives exit_code 1, matching the process's
  // exit status.
  const bool success = report && report->success;
  doc["success"] = success;
  doc["exit_code"] = success ? 0 : 1;
  if (!error.empty()) doc["error"] = error;
  if (report) {
    nlohmann::json times = nlohmann::json::object();
    // Times are rounded to tenths of a second: 12340 ms is 12.34 s, times 10 rounds to 123, giving
    // 12.3. A milestone not reached stays in the object as null.
    auto put = [&](const char* key, const std::optional<vm::Millis>& at) {
      times[key] = at ? nlohmann::json(std::round(seconds(*at) * 10) / 10) : nlohmann::json(nullptr);
    };
    put("first_output", report->milestones.firstOutput);
    put("kernel", report->milestones.kernel);
    put("login_prompt", report->milestones.loginPrompt);
    put("logged_in", report->milestones.loggedIn);
    doc["times"] = times;
    doc["login_prompt"] = report->milestones.loginPrompt.has_value();
    doc["elapsed"] = std::round(seconds(report->elapsed) * 10) / 10;
    // Whether the guest's kernel said Secure Boot was enforcing; null when it said nothing.
    if (o.secureBoot)
      doc["secure_boot_enforcing"] =
          report->milestones.secureBoot ? nlohmann::json(*report->milestones.secureBoot) : nlohmann::json(nullptr);
    nlohmann::json commands = nlohmann::json::array();
    for (const auto& r : report->results)
      commands.push_back({{"command", r.command}, {"output", r.output}, {"exit_status", r.exitStatus}});
    doc["commands"] = commands;
  }
  // Console output is not always valid UTF-8; replace rather than let dump() throw.
  return escapeForHtml(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string_view secureBootText(const std::optional<bool>& enforcing) {
  if (!enforcing) return "not reported by the kernel";
  return *enforcing ? "enforcing" : "not enforcing";
}

// With --json a document is written on every path, failures included, and the error is still
// returned so that the caller reports it and exits with 1. Without --json the printer shows
// progress during the boot and only the closing lines are written here.
base::Status runBoot(const BootOptions& o, const std::string& image) {
  auto request = makeRequest(o, image);
  if (!request) {
    if (o.json) writeOut(renderJson(o, image, nullptr, nullptr, request.error().message()));
    return std::unexpected(request.error());
  }
  const auto& m = request->machine;
  ProgressPrinter printer(fmt::format("🚀 Booting {} ({}{}, {}, {} disk, {} MiB, {})\n", image,
                                      m.guest == recipe::Architecture::Amd64
                                          ? std::string()
                                          : fmt::format("{}, ", recipe::factsOf(m.guest).name),
                                      vm::formatName(m.format),
                                      upper(vm::firmwareName(m.firmware)), vm::busName(m.bus), m.memoryMib,
                                      upper(vm::accelName(m.accel))),
                          o.login);
  vm::BootProgress progress;
  // std::ref makes the callback use this very printer, whose state must not be split over copies.
  // With --json the callback stays empty, so no banner or milestone line mixes with the document.
  if (!o.json) progress = std::ref(printer);
  auto report = vm::runBootCheck(*request, progress);
  // An error here means the check itself gave no report; a guest that failed the check comes back
  // as a report with success unset and is handled at the end.
  if (!report) {
    if (o.json) writeOut(renderJson(o, image, &*request, nullptr, report.error().message()));
    return std::unexpected(report.error());
  }
  if (o.json) {
    writeOut(renderJson(o, image, &*request, &*report, report->error));
  } else {
    if (o.secureBoot) out("🔒 Secure Boot: {}\n", secureBootText(report->milestones.secureBoot));
    if (report->success) out("✅ Boot check passed ({:.1f} s)\n", seconds(report->elapsed));
  }
  if (!report->success) return base::fail(report->error);
  return {};
}

}  // namespace

CommandDef bootCmd() {
  // The options live as long as any copy of the command.
  auto o = std::make_shared<BootOptions>();
  // The option table holds raw pointers into *o, and the shared pointer captured by `run` is what
  // keeps them valid after this function returns. Dropping that capture would leave them dangling.
  // The handler may call args.front() because runSelected has already refused any count but one.
  return CommandDef{
      .name = "boot",
      .use = "boot IMAGE",
      .shortHelp = "Boot an image under QEMU and check that it reaches a login",
      .longHelp = "Boot a disk image under QEMU on its serial console, without network and\n"
                  "without changing the image, and report when the firmware, the kernel and the\n"
                  "login prompt appeared. With --login it logs in (the password is the first line\n"
                  "of standard input or of --password-file) and runs each --run command, reporting\n"
                  "its output and exit status. The exit status is 0 only when the login prompt\n"
                  "appeared and the login and every command succeeded.\n\n"
                  "Examples:\n"
                  "  oakrune boot output/minimal.img\n"
                  "  printf 'pw\\n' | oakrune boot --login debian --run id output/minimal.img\n"
                  "  oakrune boot --uefi --disk ide --accel tcg --keep-log boot.log output/minimal.img\n"
                  "  oakrune boot --timeout 900 output/arm64.img\n"
                  "  oakrune boot --secure-boot --vars my-vars.fd output/verified.img",
      .args = ArgCount::ExactlyOne,
      .argHint = ArgHint::Files,
      .options = {{"uefi", "", "Boot with UEFI firmware (OVMF) instead of the BIOS", &o->uefi, nullptr, ""},
                  {"secure-boot", "",
                   "Boot with OVMF's enforcing Secure Boot firmware (default variables: the ovmf package's test key)",
                   &o->secureBoot, nullptr, ""},
                  {"vars", "", "UEFI variable store with the signing certificate enrolled (with --secure-boot)",
                   nullptr, &o->vars, "FILE"},
                  {"arch", "", "Guest architecture: amd64 or arm64 (UEFI with AAVMF, TCG; default: the image's root partition type or the boot loader in its EFI partition, else amd64)", nullptr,
                   &o->arch, "ARCH"},
                  {"disk", "", "Disk bus: ide or virtio (default virtio)", nullptr, &o->disk, "BUS"},
                  {"memory", "", "Guest memory in MiB (default 1024)", nullptr, &o->memory, "MIB"},
                  {"timeout", "", "Seconds the whole check may take (default 300)", nullptr, &o->timeout, "SECONDS"},
                  {"accel", "", "Accelerator: auto, kvm or tcg (default auto)", nullptr, &o->accel, "ACCEL"},
                  {"login", "", "Log in as USER (password from standard input)", nullptr, &o->login, "USER"},
                  {"password-file", "", "Read the password from the first line of FILE", nullptr, &o->passwordFile,
                   "FILE"},
                  {"run", "", "Run CMD in the guest after the login (repeatable)", nullptr, nullptr, "CMD", &o->run},
                  {"keep-log", "", "Write the serial console transcript to FILE", nullptr, &o->keepLog, "FILE"},
                  {"ssh-port", "", "Forward 127.0.0.1:PORT to the guest's port 22", nullptr, &o->sshPort, "PORT"},
                  {"json", "j", "Output the report as one JSON document", &o->json, nullptr, ""}},
      .run = [o](const std::vector<std::string>& args) { return runBoot(*o, args.front()); },
      .usageOnFailure = false};
}

}  // namespace oak::cli
