"""Drives a QEMU guest over its serial console; see boot-check.sh for use."""

import atexit
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

BEGIN = "__OAK_BEGIN__"
END = "__OAK_END__"
# Typed commands are echoed back by the guest's terminal; splitting the
# markers with an empty quote keeps the echo from matching them.
SPLIT_BEGIN = '__OAK_""BEGIN__'
SPLIT_END = '__OAK_""END__'
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]")


class BootFailure(Exception):
    pass


OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"


def image_format(image):
    return os.environ.get("BOOT_CHECK_FORMAT") or ("qcow2" if image.endswith(".qcow2") else "raw")


def firmware_args():
    """SeaBIOS (QEMU's default) or OVMF with a private, writable copy of its variables."""
    if os.environ.get("BOOT_CHECK_FIRMWARE", "bios") != "uefi":
        return []
    fd, vars_copy = tempfile.mkstemp(prefix="boot-check-vars-", suffix=".fd")
    with os.fdopen(fd, "wb") as out, open(OVMF_VARS, "rb") as src:
        shutil.copyfileobj(src, out)
    atexit.register(os.unlink, vars_copy)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}"]


class Console:
    """The guest's serial line: everything read is kept for the transcript."""

    def __init__(self, image, memory, log_path):
        self.master, slave = pty.openpty()
        # Raw mode on our side: no local echo, no CR/LF translation.
        tty.setraw(slave)
        self.proc = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", str(memory), "-nographic",
             *firmware_args(),
             "-drive", f"file={image},format={image_format(image)},if={os.environ.get('BOOT_CHECK_DISK', 'ide')}",
             "-nic", "none", "-no-reboot", "-snapshot"],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.text = ""
        self.seen = 0
        self.log = open(log_path, "w", encoding="utf-8") if log_path else None

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            if self.proc.poll() is not None:
                raise BootFailure(f"QEMU exited with status {self.proc.returncode}")
            return False
        chunk = data.decode("utf-8", "replace")
        self.text += chunk
        if self.log:
            self.log.write(chunk)
            self.log.flush()
        return True

    def expect(self, patterns, deadline, what):
        """Waits until one of the regexes appears after the last match; returns its index."""
        compiled = [re.compile(p) for p in patterns]
        while True:
            clean = ANSI.sub("", self.text[self.seen:])
            best = None
            for i, pat in enumerate(compiled):
                m = pat.search(clean)
                if m and (best is None or m.start() < best[1].start()):
                    best = (i, m)
            if best:
                # Escape codes are removed only for matching: map the match's
                # end back onto the raw text.
                self.seen = self._advance(best[1].end())
                return best[0]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BootFailure(f"timed out waiting for {what}")
            if self.proc.poll() is not None:
                self.read_some(0)
                raise BootFailure(f"QEMU exited with status {self.proc.returncode} while waiting for {what}")
            self.read_some(min(remaining, 1.0))

    def _advance(self, clean_end):
        # Walks the raw text until clean_end characters of ANSI-free text passed.
        raw = self.text[self.seen:]
        count = 0
        pos = 0
        while pos < len(raw) and count < clean_end:
            m = ANSI.match(raw, pos)
            if m:
                pos = m.end()
                continue
            pos += 1
            count += 1
        return self.seen + pos

    def send(self, line):
        os.write(self.master, line.encode() + b"\r")

    def stop(self, grace):
        """Waits GRACE seconds for QEMU to end, then stops it; true if it ended by itself."""
        # Keep reading meanwhile: a full console buffer would block QEMU.
        deadline = time.monotonic() + grace
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                self.read_some(0.5)
            except BootFailure:
                break
        ended = True
        if self.proc.poll() is None:
            try:
                self.proc.wait(0.1)
            except subprocess.TimeoutExpired:
                ended = False
                os.killpg(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
        if self.log and not self.log.closed:
            self.log.close()
        return ended


def run_command(console, command, timeout):
    console.send(f"echo {SPLIT_BEGIN}; {command}; echo {SPLIT_END} $?")
    console.expect([re.escape(BEGIN) + r"\r*\n"], time.monotonic() + timeout, f"the start of `{command}`")
    start = console.seen
    console.expect([re.escape(END) + r" (\d+)"], time.monotonic() + timeout, f"the end of `{command}`")
    chunk = ANSI.sub("", console.text[start:console.seen])
    m = re.search(re.escape(END) + r" (\d+)$", chunk)
    status = int(m.group(1)) if m else -1
    output = chunk[:m.start()] if m else chunk
    return output.replace("\r", "").rstrip("\n"), status


def main():
    image = sys.argv[1]
    user, password = (sys.argv[2], sys.argv[3]) if len(sys.argv) == 4 else (None, None)
    timeout = float(os.environ.get("BOOT_CHECK_TIMEOUT", "300"))
    memory = os.environ.get("BOOT_CHECK_MEMORY", "1024")
    extra = [c for c in os.environ.get("BOOT_CHECK_COMMANDS", "").splitlines() if c.strip()]
    started = time.monotonic()
    console = Console(image, memory, os.environ.get("BOOT_CHECK_LOG"))
    try:
        console.expect([r"login: ?$", r"login:"], started + timeout, "the login prompt")
        print(f"boot-check: login prompt after {time.monotonic() - started:.0f} s", flush=True)
        if user is None:
            return 0
        deadline = time.monotonic() + 120
        console.send(user)
        console.expect([r"[Pp]assword:"], deadline, "the password prompt")
        console.send(password)
        which = console.expect([r"Login incorrect", r"[$#] ?$", r"[$#] "], deadline, "a shell prompt")
        if which == 0:
            raise BootFailure(f"login as {user} was refused")
        # Quiet, pager-free output that is easy to read back.
        run_command(console, "export TERM=dumb SYSTEMD_PAGER= SYSTEMD_COLORS=0 PAGER=cat; stty -echo; dmesg -n 1 2>/dev/null", 60)
        failed = False
        for command in ["id", "systemctl is-system-running"] + extra:
            output, status = run_command(console, command, 180)
            print(f"--- {command} (exit {status})")
            if output:
                print(output)
            sys.stdout.flush()
            # A freshly booted system may still be "starting" or "degraded";
            # that is reported, not judged, here.
            if status != 0 and command not in ("systemctl is-system-running",):
                failed = True
        # An ordinary user may not be allowed to power off; the disk is a
        # snapshot, so stopping QEMU after a short grace loses nothing.
        console.send("poweroff")
        if not console.stop(60 if user == "root" else 10):
            print("boot-check: the guest did not power off; QEMU stopped", flush=True)
        if failed:
            print("boot-check: a command failed", file=sys.stderr)
            return 1
        print("boot-check: passed", flush=True)
        return 0
    except BootFailure as err:
        print(f"boot-check: {err} (after {time.monotonic() - started:.0f} s)", file=sys.stderr)
        tail = ANSI.sub("", console.text[-1500:]).replace("\r", "")
        if tail.strip():
            print("boot-check: last console output:\n" + tail, file=sys.stderr)
        return 1
    finally:
        console.stop(0)


if __name__ == "__main__":
    sys.exit(main())
