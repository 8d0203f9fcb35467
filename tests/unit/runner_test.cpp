// The command runner: vectors without a shell, stdin, the output modes and failure texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

#include "base/run_host.h"
#include "base/files.h"
#include "base/host_caps.h"
#include "base/privilege.h"
#include "base/runner.h"
#include "base/temp_dir.h"

#include <stdlib.h>

using namespace oak::base;

TEST(Runner, CapturesAndFeedsStdin) {
  // Without stdinData cat meets the end of its input at once. The "err" on stderr is not part of
  // the captured text in this mode.
  auto r = run(cmd("sh", {"-c", "cat; echo err >&2"}, Output::CaptureStdout));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
  Command c = cmd("sh", {"-c", "cat; echo err >&2"}, Output::CaptureCombined);
  // The quotes and the $(x) travel as data through stdin, so they come back unchanged.
  c.stdinData = std::string("line1\nline2 $(x) 'q'\n");
  r = run(c);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "line1\nline2 $(x) 'q'\nerr\n");
}

TEST(Runner, LargeStdinAndOutputDoNotDeadlock) {
  Command c = cmd("cat", {}, Output::CaptureStdout);
  // 4 MiB is far more than a pipe holds. If the runner wrote all input before reading any output,
  // cat would block on its full stdout, stop reading, and both sides would wait forever.
  c.stdinData = std::string(4 << 20, 'x');
  auto r = run(c);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), size_t{4 << 20});
}

TEST(Runner, ArgumentsAreNotInterpreted) {
  // printf repeats its format for each argument, so every "|" marks the end of one. A shell would
  // have split "a b" and run the $(echo x).
  auto r = run(cmd("printf", {"%s|", "a b", "$(echo x)", "'"}, Output::CaptureStdout));
  EXPECT_EQ(r.output, "a b|$(echo x)|'|");
}

TEST(Runner, FailureTexts) {
  EXPECT_EQ(run(cmd("sh", {"-c", "exit 3"}, Output::Discard)).failure->message(), "exit status 3");
  EXPECT_EQ(run(cmd("sh", {"-c", "kill -9 $$"}, Output::Discard)).failure->message(), "signal: killed");
  EXPECT_EQ(run(cmd("no-such-program-oak", {}, Output::Discard)).failure->message(),
            "exec: \"no-such-program-oak\": executable file not found in $PATH");
  // A path is started as given, so a failure names the path and the reason.
  EXPECT_EQ(run(cmd("/no/such/oak-program", {}, Output::Discard)).failure->message(),
            "fork/exec /no/such/oak-program: no such file or directory");
}

// The one result every caller gets: "CONTEXT: FAILURE, output: TEXT", each part only when it is there.
TEST(Runner, StepErrorsNameTheContextAndWhatTheProgramSaid) {
  const std::string says = "echo out; echo '  err  ' >&2; exit 2";
  struct Case {
    Output output;
    const char* context;
    ShowOutput show;
    const char* want;
  } cases[] = {
      {Output::CaptureCombined, "failed to x", ShowOutput::WhenSaid, "failed to x: exit status 2, output: out\n  err"},
      {Output::CaptureCombined, "", ShowOutput::WhenSaid, "exit status 2, output: out\n  err"},
      {Output::CaptureStdout, "failed to x", ShowOutput::WhenSaid, "failed to x: exit status 2"},
      {Output::Discard, "failed to x", ShowOutput::WhenSaid, "failed to x: exit status 2"},
      {Output::CaptureCombined, "failed to x", ShowOutput::Always,
       "failed to x: exit status 2, output: out\n  err  \n"},
      {Output::Discard, "failed to x", ShowOutput::Always, "failed to x: exit status 2, output: "},
  };
  for (const auto& c : cases) {
    auto r = runStep(cmd("sh", {"-c", says}, c.output), c.context, c.show);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Said nothing: no output part; a success gives the captured text.
  EXPECT_EQ(runStep(cmd("sh", {"-c", "exit 1"}, Output::CaptureCombined), "ctx").error().message(),
            "ctx: exit status 1");
  EXPECT_EQ(runStep(cmd("sh", {"-c", "echo hi"}, Output::CaptureStdout), "ctx").value(), "hi\n");
  EXPECT_EQ(runStep(cmd("no-such-program-oak", {}), "ctx").error().message(),
            "ctx: " + executableNotFound("no-such-program-oak").message());
}

TEST(Runner, StreamsStdoutToFile) {
  auto dir = TempDir::create("oak-runner-out");
  ASSERT_TRUE(dir.has_value());
  const std::string path = dir->path() + "/out";
  Command c = cmd("sh", {"-c", "echo data; echo noise >&2"}, Output::StdoutToFile);
  c.stdoutFile = path;
  EXPECT_TRUE(run(c).ok());
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "data\n");
}

TEST(Runner, FindsExecutables) {
  EXPECT_TRUE(findExecutable("sh").has_value());
  EXPECT_FALSE(findExecutable("no-such-program-oak").has_value());

  // PATH first, then the system directories; only executable files count.
  char tmpl[] = "/tmp/oak-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(std::system(("set -e; cd " + dir + "; mkdir bin sbin; for d in bin sbin; do printf '#!/bin/sh\n' > $d/both;"
                         " chmod 755 $d/both; done; printf x > sbin/plain; chmod 755 sbin; cp bin/both sbin/only")
                            .c_str()),
            0);
  const ProgramLookup lookup(dir + "/none:" + dir + "/bin", {dir + "/missing", dir + "/sbin"});
  EXPECT_EQ(lookup.find("both"), dir + "/bin/both");
  EXPECT_EQ(lookup.find("only"), dir + "/sbin/only");
  EXPECT_EQ(lookup.find("plain"), std::nullopt);
  EXPECT_EQ(ProgramLookup(dir + "/bin", {}).find("only"), std::nullopt);
  // Debian's places by default, as sudo's secure_path has them.
  EXPECT_EQ(ProgramLookup::ofProcess().systemDirs(), (std::vector<std::string>{"/usr/local/sbin", "/usr/sbin", "/sbin"}));
  ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);

  // A missing program the tool runs names what to install.
  EXPECT_EQ(programNotFound("grub-install").message(), "grub-install not found: install grub-pc-bin and grub2-common");
  EXPECT_EQ(executableNotFound("qemu-img").message(),
            "exec: \"qemu-img\": executable file not found in $PATH; install the package qemu-utils");
}

// The whole sandbox vector, for both kinds of program, and the environment it passes.
TEST(Runner, SandboxVector) {
  const std::string head = "[sudo bwrap --bind /r / --proc /proc --dev /dev";
  const std::string rest =
      " --unshare-pid --unshare-ipc --unshare-uts --die-with-parent"
      " --cap-drop CAP_SYS_ADMIN --cap-drop CAP_SYS_MODULE --cap-drop CAP_SYS_RAWIO --cap-drop CAP_SYS_PTRACE"
      " --cap-drop CAP_SYS_BOOT --cap-drop CAP_MKNOD --cap-drop CAP_SYS_TIME --cap-drop CAP_NET_ADMIN"
      " --cap-drop CAP_BPF --cap-drop CAP_PERFMON --cap-drop CAP_SYSLOG"
      " --clearenv --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv HOME /root";
  // The run's environment, the tool's own unread: without a LANG it is C.UTF-8.
  EXPECT_EQ(sandbox(PrivilegedSeam(), SandboxEnvironment{}, "/r", {"locale-gen"}, Network::NotNeeded).display(),
            head + rest + " --setenv LANG C.UTF-8 -- locale-gen]");
  const SandboxEnvironment named{
      .lang = "de_DE.UTF-8", .aptProxy = "http://127.0.0.1:3142", .sourceDateEpoch = "1700000000"};
  EXPECT_EQ(sandbox(PrivilegedSeam(), named, "/r", {"apt-get", "install", "-y"}, Network::Needed).display(),
            head + " --ro-bind /etc/resolv.conf /etc/resolv.conf" + rest +
                " --setenv LANG de_DE.UTF-8 --setenv APT_CACHER_NG_URL http://127.0.0.1:3142"
                " --setenv SOURCE_DATE_EPOCH 1700000000 -- apt-get install -y]");
  // Under a masked /proc in a user namespace the tool's own /proc is bound, masks and all.
  EXPECT_EQ(sandbox(PrivilegedSeam(), SandboxEnvironment{.shareProc = true}, "/r", {"locale-gen"}, Network::NotNeeded).display(),
            "[sudo bwrap --bind /r / --bind /proc /proc --dev /dev" + rest + " --setenv LANG C.UTF-8 -- locale-gen]");
}

// Which mount tables hide paths of /proc: a container runtime's masks do, the
// binfmt_misc mount on its own empty directory does not.
TEST(HostCaps, ProcIsMasked) {
  const std::string proc = "22 1 0:5 / /proc rw,nosuid - proc proc rw\n";
  const struct {
    std::string table;
    bool masked;
  } cases[] = {
      {"", false},
      {proc, false},
      {proc + "30 22 0:40 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw\n", false},
      {proc + "31 22 0:5 /bus /proc/bus ro - proc proc rw\n", true},
      {proc + "32 22 0:6 /null /proc/kcore rw - devtmpfs devtmpfs rw", true},
      {"40 1 0:7 / /procfs rw - tmpfs tmpfs rw\n41 1 0:8 / /proc2/x rw - tmpfs t rw\n", false},
      {"garbage\n\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(procIsMasked(c.table), c.masked) << c.table;
}

// Which id maps make root a container's root whose build maps every id itself: a
// contiguous block from 0 in a namespace that is not the first.
TEST(Privilege, ContainerIds) {
  const struct {
    std::string map;
    std::optional<unsigned long> ids;
  } cases[] = {
      {"         0          0 4294967295\n", std::nullopt},  // the first namespace: sudo's host
      {"         0       1002          1\n         1     165536      65536\n", 65537},  // rootless podman
      {"0 1 65534\n", 65534},                                                         // a pod, hostUsers: false
      {"0 100000 65536", 65536},
      {"1 100000 65536\n", std::nullopt},            // no root inside
      {"0 1002 1\n2 165536 10\n", std::nullopt},     // a hole
      {"", std::nullopt},
      {"0 0 x\n", std::nullopt},
      {"0 0 1 9\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(containerIds(c.map), c.ids) << c.map;
}

// Each run's seam is its own: one joining a namespace leaves another in the same
// process on sudo, and each finds programs in the system directories it was made with.
TEST(Runner, PrivilegedSeamsOfTwoRunsStayApart) {
  const PrivilegedSeam sudo;
  const PrivilegedSeam joined = sudo.inNamespace(4242);
  EXPECT_EQ(privileged(sudo, {"losetup", "-d", "/dev/loop9"}).display(), "[sudo losetup -d /dev/loop9]");
  EXPECT_EQ(privileged(joined, {"losetup", "-d", "/dev/loop9"}).display(),
            "[nsenter --target 4242 --user -- losetup -d /dev/loop9]");
  EXPECT_EQ(sudo.word(), "sudo");
  EXPECT_EQ(joined.word(), "userns");
  EXPECT_EQ(privileged(sudo.inNamespace(4242).inNamespace(-1), {"true"}).display(), "[sudo true]");

  char tmpl[] = "/tmp/oak-seam-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string tool = dir + "/oak-seam-only-here";
  ASSERT_TRUE(writeFile(tool, "#!/bin/sh\n", 0755));
  const PrivilegedSeam placed(ProgramLookup::withSystemDirs({dir}));
  EXPECT_EQ(placed.lookup().find("oak-seam-only-here"), tool);
  EXPECT_EQ(placed.inNamespace(7).lookup().find("oak-seam-only-here"), tool) << "joining keeps the lookup";
  EXPECT_FALSE(PrivilegedSeam(ProgramLookup::withSystemDirs({})).lookup().find("oak-seam-only-here"));
  std::filesystem::remove_all(dir);
}
