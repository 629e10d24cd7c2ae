"""The pieces every boot test shares: a FAT disk built without root, and
U-Boot's console under QEMU with bounded waits. QEMU never outlives the
process that started it."""

import bisect
import ctypes
import os
import re
import shutil
import signal
import subprocess
import threading
import time

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
PROMPT = "=> "
SECTOR = 512
PARTITION_START = 2048  # sectors: the usual 1 MiB gap before partition 1
# Console text that means the image or the firmware went wrong.
FAILURE_MARKS = ("Synchronous Abort", "FATAL:", "resetting ...", "Application failed")
# Terminal control sequences U-Boot sends to size the console.
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[0-9A-Za-z])")
# The cursor-position query U-Boot's UEFI console sizes the terminal with;
# unanswered, it waits about 100 ms before taking 80x25.
CURSOR_QUERY = "\x1b[6n"


class Failure(Exception):
    pass


def partition_sectors(size_mib):
    return size_mib * 1024 * 1024 // SECTOR - PARTITION_START


def make_disk(path, files, size_mib=32, signature=0, esp=False):
    """An MBR disk with one FAT partition holding the files, built as a plain
    file with mkfs.vfat and mcopy so that no root or loop device is needed.
    Each file is a path (stored under its base name) or a (path, name) pair.
    With esp the partition is an EFI system partition, where U-Boot keeps
    the non-volatile UEFI variables (without one, every non-volatile
    SetVariable fails). Returns the partition's size in sectors."""
    part = path + ".part"
    part_sectors = partition_sectors(size_mib)
    if os.path.exists(part):
        os.unlink(part)
    mkfs = shutil.which("mkfs.vfat") or "/usr/sbin/mkfs.vfat"  # sbin is not on every PATH
    subprocess.run([mkfs, "-C", part, str(part_sectors * SECTOR // 1024)],
                   check=True, capture_output=True, timeout=60)
    for f in files:
        src, name = f if isinstance(f, tuple) else (f, os.path.basename(f))
        subprocess.run(["mcopy", "-o", "-i", part, src, "::/" + name],
                       check=True, capture_output=True, timeout=60)
    mbr = bytearray(SECTOR)
    mbr[440:444] = signature.to_bytes(4, "little")
    entry = bytearray(16)
    # FAT32 with LBA addressing (U-Boot's FAT driver reads any FAT type), or an ESP.
    entry[4] = 0xEF if esp else 0x0C
    entry[8:12] = PARTITION_START.to_bytes(4, "little")
    entry[12:16] = part_sectors.to_bytes(4, "little")
    entry[1:4] = entry[5:8] = b"\xfe\xff\xff"  # CHS unused
    mbr[446:462] = entry
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as disk, open(part, "rb") as src:
        disk.write(mbr)
        disk.write(bytes(SECTOR * (PARTITION_START - 1)))
        shutil.copyfileobj(src, disk)
    os.unlink(part)
    return part_sectors


def die_with_parent():
    # QEMU must not outlive the runner, even when the runner is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def qemu_argv(disk, machine="virt", memory_mib=512, qemu="qemu-system-aarch64", bios=UBOOT, tap=None):
    """QEMU's virt machine running U-Boot with the disk on virtio-blk and no
    network, or a virtio-net-pci NIC on the TAP device given; a reset ends
    QEMU instead of starting U-Boot again. The NIC gets no option ROM: the
    default one is another project's UEFI network driver."""
    nic = ["-nic", "none"]
    if tap:
        nic = ["-netdev", f"tap,id=n0,ifname={tap},script=no,downscript=no",
               "-device", "virtio-net-pci,netdev=n0,romfile="]
    return [qemu, "-M", machine, "-cpu", "cortex-a57", "-m", str(memory_mib), "-nographic",
            "-bios", bios] + nic + ["-no-reboot",
            "-drive", f"if=none,format=raw,file={disk},id=disk0",
            "-device", "virtio-blk-device,drive=disk0"]


class Console:
    """The QEMU serial console: a reader thread collects output; waits look
    for text after a given offset until a deadline. With terminal (rows,
    columns) it answers cursor-position queries as a real terminal of that
    size would: the cursor U-Boot moved to the far corner sits there."""

    def __init__(self, argv, log_path, terminal=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0, preexec_fn=die_with_parent)
        self.terminal = terminal
        self.queries_answered = 0
        self.write_lock = threading.Lock()
        self.text = ""
        # (offset, arrival time) of each chunk, for timing console events.
        self.offsets = [0]
        self.arrivals = [time.monotonic()]
        self.lock = threading.Lock()
        self.log = open(log_path, "w", encoding="utf-8", errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096) if hasattr(self.proc.stdout, "read1") else self.proc.stdout.read(4096)
            if not chunk:
                return
            s = chunk.decode("utf-8", errors="replace")
            with self.lock:
                self.offsets.append(len(self.text))
                self.arrivals.append(time.monotonic())
                # A query may arrive split over two chunks.
                tail = self.text[-(len(CURSOR_QUERY) - 1):]
                self.text += s
            if self.terminal and CURSOR_QUERY in tail + s:
                self._write(f"\x1b[{self.terminal[0]};{self.terminal[1]}R".encode())
                self.queries_answered += 1
            self.log.write(s)
            self.log.flush()

    def time_at(self, offset):
        """When the console text at the offset arrived."""
        with self.lock:
            return self.arrivals[bisect.bisect_right(self.offsets, offset) - 1]

    def offset(self):
        with self.lock:
            return len(self.text)

    def since(self, start):
        with self.lock:
            return self.text[start:]

    def wait_for(self, needle, start, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                at = self.text.find(needle, start)
            if at >= 0:
                return at + len(needle)
            if self.proc.poll() is not None:
                raise Failure(f"QEMU exited ({self.proc.returncode}) while waiting for {what}")
            time.sleep(0.01)
        raise Failure(f"timed out after {timeout}s waiting for {what}")

    def wait_exit(self, timeout, what):
        """Waits for QEMU to end by itself (the guest powered off)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"timed out after {timeout}s waiting for {what}") from None

    def _write(self, data):
        # The reader thread answers queries while the test types commands.
        with self.write_lock:
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass  # QEMU is gone; the waits report it

    def send(self, line):
        with self.write_lock:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()

    def command(self, line, timeout):
        """Types a command at the prompt; returns its output."""
        start = self.offset()
        self.send(line)
        # The echo of the command comes first; the next prompt ends its output.
        echoed = self.wait_for(line, start, timeout, f"the echo of '{line}'")
        end = self.wait_for(PROMPT, echoed, timeout, f"the prompt after '{line}'")
        with self.lock:
            return self.text[echoed:end - len(PROMPT)]

    def stop_autoboot(self):
        """Waits for U-Boot's countdown and stops it at the prompt."""
        after = self.wait_for("Hit any key to stop autoboot", 0, 30, "the autoboot countdown")
        self.send("")
        self.wait_for(PROMPT, after, 15, "the U-Boot prompt")

    def tail(self, size=4000):
        with self.lock:
            return self.text[-size:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.reader.join(timeout=5)
        self.log.close()
