#include "vm/boot_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/owners.h"
#include "base/process.h"
#include "vm/firmware.h"

namespace oak::vm {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlice{100};        // how often silence is looked at
// Limit for sending one piece of typed text; a failed write ends the check as a failure of the
// tool's side.
constexpr milliseconds kTypeTimeout{10000};
constexpr milliseconds kExitWait{2000};   // for QEMU's exit status after its console closed

// The serial transcript, written as it comes so a hung boot can be read while it
// hangs. The last few bytes wait for the next write, so a password split across
// two reads is still masked.
class TranscriptFile {
 public:
  TranscriptFile(const TranscriptFile&) = delete;
  TranscriptFile& operator=(const TranscriptFile&) = delete;
  TranscriptFile(TranscriptFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), secret_(std::move(other.secret_)),
        pending_(std::move(other.pending_)) {}
  ~TranscriptFile() { (void)close(); }

  static base::Result<TranscriptFile> open(const std::string& path, std::string secret) {
    TranscriptFile file;
    file.secret_ = std::move(secret);
    if (path.empty()) return file;
    // Opened without waiting for a reader: the transcript is a regular file or nothing.
    file.fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!file.fd_.valid()) return std::unexpected(base::systemError("open", path, errno));
    struct stat st{};
    if (::fstat(file.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return base::failf("--keep-log {} is not a regular file", path);
    if (::ftruncate(file.fd_.get(), 0) != 0) return std::unexpected(base::systemError("truncate", path, errno));
    ::fcntl(file.fd_.get(), F_SETFL, 0);
    file.path_ = path;
    return file;
  }

  base::Status write(std::string_view data) {
    if (!fd_.valid()) return {};
    pending_ = maskSecret(pending_ + std::string(data), secret_);
    size_t keep = secret_.empty() ? 0 : std::min(pending_.size(), secret_.size() - 1);
    OAK_TRY(writeOut(std::string_view(pending_).substr(0, pending_.size() - keep)));
    pending_.erase(0, pending_.size() - keep);
    return {};
  }

  base::Status close() {
    if (!fd_.valid()) return {};
    auto written = writeOut(pending_);
    pending_.clear();
    const int rc = fd_.close();
    if (!written) return written;
    if (rc != 0) return std::unexpected(base::systemError("close", path_, errno));
    return {};
  }

 private:
  TranscriptFile() = default;

  base::Status writeOut(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::systemError("write", path_, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Fd fd_;
  std::string path_;
  std::string secret_;
  std::string pending_;
};

std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Carriage returns count as line ends too: "a\nb\r\n" gives "b". Text with no line break left is
  // returned whole.
  if (auto nl = text.find_last_of("\r\n"); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

}  // namespace

base::Result<BootReport> runBootCheck(BootRequest request, const BootProgress& progress) {
  OAK_ASSIGN(const std::string qemu, findQemu(request.machine.guest));
  std::optional<UefiFirmware> uefi;
  if (request.machine.firmware == Firmware::Uefi) {
    FirmwareFiles files = firmwareFiles(request.machine.guest);
    if (request.machine.secureBoot) {
      OAK_ASSIGN(files, secureBootFiles(request.machine.guest, request.machine.secureBootVars));
    }
    OAK_ASSIGN(UefiFirmware firmware, UefiFirmware::prepare(files));
    uefi.emplace(std::move(firmware));
    request.machine.ovmfCode = uefi->code();
    request.machine.ovmfVars = uefi->vars();
  }
  OAK_ASSIGN(TranscriptFile transcript, TranscriptFile::open(request.keepLog, request.script.password));

  ConsoleDialogue dialogue(request.script);
  BootReport report;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
  const milliseconds limit = request.timeout;

  OAK_ASSIGN(base::ChildProcess machine, base::ChildProcess::start(qemu, qemuArguments(request.machine)));
  if (progress) progress(dialogue);
  std::optional<base::Error> broken;  // a failure of the tool's side, not of the guest
  while (!dialogue.done()) {
    const milliseconds now = elapsed();
    if (now >= limit) {
      dialogue.timedOut(now);
      break;
    }
    auto got = machine.read(std::min(kSlice, limit - now));
    if (!got) {
      broken = got.error();
      break;
    }
    std::string typed;
    if (!got->data.empty()) {
      if (auto w = transcript.write(got->data); !w) {
        broken = w.error();
        break;
      }
      typed = dialogue.feed(got->data, elapsed());
    } else {
      typed = dialogue.tick(elapsed());
    }
    if (got->closed && !dialogue.done()) {
      const auto waitUntil = Clock::now() + kExitWait;
      std::optional<std::string> how = machine.ended();
      while (!how && Clock::now() < waitUntil) {
        std::this_thread::sleep_for(milliseconds(20));
        how = machine.ended();
      }
      dialogue.machineEnded(how.value_or("its console closed"), dialogue.redact(lastLine(machine.errorTail())));
    }
    if (!typed.empty() && !dialogue.done()) {
      if (auto w = machine.write(typed, kTypeTimeout); !w) broken = w.error();
    }
    if (progress) progress(dialogue);
    if (broken) break;
  }
  report.elapsed = elapsed();
  machine.stop();
  if (auto closed = transcript.close(); !closed && !broken) broken = closed.error();

  report.milestones = dialogue.milestones();
  report.results = dialogue.results();
  if (broken) {
    report.error = dialogue.redact(broken->message());
  } else if (dialogue.outcome() == Outcome::Succeeded) {
    report.success = true;
  } else {
    report.error = dialogue.error();
  }
  return report;
}

}  // namespace oak::vm
