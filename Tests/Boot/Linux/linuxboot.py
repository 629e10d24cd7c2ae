"""Booting Debian's arm64 kernel with a busybox initramfs under U-Boot in
QEMU: the initramfs and disk builders, the UEFI device paths and load options
the tests hand to U-Boot, the two ways of starting the kernel (U-Boot's own
booti, and Kernstart.efi through bootefi or the boot manager), and the report
that the initramfs's /init prints."""

import os
import shutil
import struct
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from uboot import (ANSI_ESCAPE, PARTITION_START, UBOOT, Console, Failure, make_disk,  # noqa: E402,F401
                   partition_sectors, qemu_argv)

INIT_SCRIPT = os.path.join(HERE, "init")
MARK = "KSTEST: "
MEMORY_MIB = 1024
DISK_MIB = 64
# "KSTK": a signature of our own so that the partition's HD node is not all zeros.
DISK_SIGNATURE = 0x4B53544B
MACHINE_EL1 = "virt"
MACHINE_EL2_GICV3 = "virt,gic-version=3,virtualization=on"
RAM_BASE = 0x40000000
# Initrd and device tree are placed below RAM base + this by the loader.
LOAD_MAX_OFFSET = 0x08000000
# U-Boot's node for its own root, and the vendor node of the first virtio
# block device (one byte of data: the device number).
UBOOT_ROOT_GUID = "E61D73B9-A384-4ACC-AEAB-82E828F3628B"
UBOOT_VIRTIO_GUID = "63293792-ADF5-9325-B99F-4E0E455C1B1E"
# U-Boot reads at most this many characters of one console line.
CONSOLE_LINE_MAX = 511
# The names the images have on the test disk.
DRIVER_NAME = "DpFromText.efi"
KERNSTART_NAME = "Kernstart.efi"
BUSYBOX_APPLETS = ("sh", "mount", "cat", "echo", "ls", "tr", "od", "dmesg", "grep",
                   "head", "cut", "poweroff")


def plain_image(kernel, work):
    """The kernel as a plain arm64 Image (magic "ARM\\x64" at offset 56); a
    compressed vmlinuz is unpacked into the work directory first."""
    with open(kernel, "rb") as f:
        head = f.read(64)
    if head[56:60] == b"ARM\x64":
        return kernel
    out = os.path.join(work, "Image")
    if head[:2] == b"\x1f\x8b":
        tool = ["gzip", "-dc", kernel]
    elif head[:4] == b"\x28\xb5\x2f\xfd":
        tool = ["zstd", "-dc", kernel]
    elif head[:6] == b"\xfd7zXZ\x00":
        tool = ["xz", "-dc", kernel]
    else:
        raise Failure(f"{kernel} is neither an arm64 Image nor a compressed one")
    with open(out, "wb") as f:
        subprocess.run(tool, stdout=f, check=True, timeout=120)
    with open(out, "rb") as f:
        if f.read(64)[56:60] != b"ARM\x64":
            raise Failure(f"{kernel} does not unpack into an arm64 Image")
    return out


def build_initramfs(busybox, out):
    """A newc cpio archive with busybox, its applet links and /init, owned
    by root inside the archive without needing root here. The kernel's
    built-in archive already provides /dev/console."""
    root = out + ".root"
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "dev", "proc", "sys"):
        os.makedirs(os.path.join(root, d))
    shutil.copyfile(busybox, os.path.join(root, "bin", "busybox"))
    os.chmod(os.path.join(root, "bin", "busybox"), 0o755)
    for applet in BUSYBOX_APPLETS:
        os.symlink("busybox", os.path.join(root, "bin", applet))
    shutil.copyfile(INIT_SCRIPT, os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        names.append(rel)
        names.extend(os.path.normpath(os.path.join(rel, n)) for n in filenames)  # links included
    with open(out, "wb") as f:
        subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root,
                       input="\n".join(sorted(set(names))).encode() + b"\n", stdout=f,
                       check=True, timeout=60)
    shutil.rmtree(root)
    return os.path.getsize(out)


def machine_dtb(out, machine, qemu="qemu-system-aarch64", bios=None):
    """The QEMU machine's own device tree, rebuilt with dtc from its source
    with a /chosen property that shows the kernel got this file. The machine
    is dumped with the firmware loaded: without it QEMU describes a PL061
    GPIO that the machine running U-Boot does not have (it has the ACPI
    event device instead), and the kernel faults probing it."""
    raw = out + ".raw"
    subprocess.run([qemu, "-M", f"{machine},dumpdtb={raw}", "-cpu", "cortex-a57",
                    "-m", str(MEMORY_MIB), "-nographic", "-nic", "none", "-bios", bios or UBOOT],
                   check=True, capture_output=True, timeout=60)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", raw], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    dts += '\n/ {\n\tchosen {\n\t\tkstest-origin = "dtc";\n\t};\n};\n'
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, "-"], input=dts.encode(),
                   check=True, capture_output=True, timeout=60)
    os.unlink(raw)
    return out


def _node(node_type, sub_type, data=b""):
    return struct.pack("<BBH", node_type, sub_type, 4 + len(data)) + data


def _vendor_hw(guid, data=b""):
    return _node(1, 4, uuid.UUID(guid).bytes_le + data)


END_NODE = _node(0x7F, 0xFF)


def disk_sectors():
    """The size in sectors of the partition that Machine's disk will have."""
    return partition_sectors(DISK_MIB)


def partition_device_path(sectors):
    """U-Boot's device path of partition 1 of the first virtio disk."""
    hd = struct.pack("<IQQ", 1, PARTITION_START, sectors) + DISK_SIGNATURE.to_bytes(4, "little")
    hd += bytes(12) + bytes([1, 1])  # MBR partition format, 32-bit MBR signature
    return _vendor_hw(UBOOT_ROOT_GUID) + _vendor_hw(UBOOT_VIRTIO_GUID, b"\x00") + _node(4, 1, hd)


def partition_text(sectors):
    """The same path in the text form the loader converts, exactly as U-Boot
    prints it (lower-case hexadecimal, without U-Boot's leading slash)."""
    return (f"VenHw({UBOOT_ROOT_GUID.lower()})/VenHw({UBOOT_VIRTIO_GUID.lower()},00)/"
            f"HD(1,MBR,0x{DISK_SIGNATURE:08x},0x{PARTITION_START:x},0x{sectors:x})")


def file_device_path(sectors, name):
    return partition_device_path(sectors) + _node(4, 4, ("\\" + name + "\0").encode("utf-16-le")) + END_NODE


def load_option(description, device_path, optional_data):
    """An EFI_LOAD_OPTION: active, one device path, then the optional data."""
    return (struct.pack("<IH", 1, len(device_path)) + (description + "\0").encode("utf-16-le")
            + device_path + optional_data)


def kernstart_options(sectors, kernel, command_line, initrd=None, fdt=None):
    """Kernstart's load-option string; the command line goes in double quotes."""
    disk = partition_text(sectors)
    text = f"{disk}/\\{kernel}"
    if initrd:
        text += f" -f {disk}/\\{initrd}"
    if fdt:
        text += f" -d {disk}/\\{fdt}"
    return text + f' -c "{command_line}"'


def init_report(text):
    """The key=value lines /init printed, in a dict."""
    report = {}
    for line in ANSI_ESCAPE.sub("", text).replace("\r", "").split("\n"):
        at = line.find(MARK)
        if at >= 0 and "=" in line[at:]:
            key, _, value = line[at + len(MARK):].partition("=")
            report[key] = value
    return report


class Machine:
    """One QEMU run over a disk with the given files; prompt() stops U-Boot
    at its prompt. started is the wall-clock moment QEMU was started."""

    def __init__(self, work, files, machine=MACHINE_EL1, qemu="qemu-system-aarch64", bios=None, network=None,
                 esp=False, terminal=None):
        """network: (namespace, TAP device) for a NIC on a TAP inside that
        namespace, where QEMU then runs; esp: the partition is an EFI system
        partition (where U-Boot keeps non-volatile variables); terminal:
        (rows, columns) of a terminal that answers size queries (none by
        default, as under CTest)."""
        os.makedirs(work, exist_ok=True)
        disk = os.path.join(work, "disk.img")
        self.sectors = make_disk(disk, files, size_mib=DISK_MIB, signature=DISK_SIGNATURE, esp=esp)
        self.log_path = os.path.join(work, "console.log")
        argv = qemu_argv(disk, machine=machine, memory_mib=MEMORY_MIB, qemu=qemu,
                         tap=network[1] if network else None, **({"bios": bios} if bios else {}))
        if network:
            argv = ["ip", "netns", "exec", network[0]] + argv
        self.started = time.monotonic()
        self.console = Console(argv, self.log_path, terminal=terminal)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.console.close()

    def prompt(self):
        self.console.stop_autoboot()
        self.command("virtio scan")

    def command(self, line, timeout=30):
        if len(line) > CONSOLE_LINE_MAX:
            raise Failure(f"a U-Boot command line of {len(line)} characters is longer than {CONSOLE_LINE_MAX}")
        return self.console.command(line, timeout)

    def load(self, address, name):
        out = self.command(f"load virtio 0:1 {address} {name}")
        if "bytes read" not in out:
            raise Failure(f"U-Boot could not load {name}: {out.strip()}")
        return out

    def start_driver(self, name):
        """Loads and starts a boot-service driver, which stays resident."""
        self.load("$kernel_addr_r", name)
        out = self.command("bootefi $kernel_addr_r $fdtcontroladdr")
        if "Application failed" in out or "Synchronous Abort" in out:
            raise Failure(f"the driver {name} failed to start: {out.strip()}")
        return out

    def store_boot_option(self, name):
        """Stores the EFI_LOAD_OPTION in the disk's file name as Boot0001,
        first in BootOrder, and clears bootargs for bootefi bootmgr."""
        self.load("$ramdisk_addr_r", name)
        self.command("setenv -e -nv -bs -rt -i $ramdisk_addr_r:$filesize Boot0001")
        self.command("mw.w $ramdisk_addr_r 1")
        self.command("setenv -e -nv -bs -rt -i $ramdisk_addr_r:2 BootOrder")
        self.set_bootargs("")

    def set_bootargs(self, text):
        # Single quotes keep the double quotes of the text for the image; the
        # shell still takes a backslash as an escape there, so each is doubled.
        if not text:
            self.command("setenv bootargs")
            return
        if "'" in text:
            raise Failure("bootargs cannot hold a single quote")
        self.command("setenv bootargs '" + text.replace("\\", "\\\\") + "'")
        got = self.command("printenv bootargs").strip()
        if got != "bootargs=" + text:
            raise Failure(f"U-Boot stored bootargs as {got!r}, not {text!r}")

    def start_and_wait(self, line, timeout=60):
        """Types a command that starts the kernel and waits for /init's
        report and for the machine to power off. Returns the console text
        from the command on and the moment the init marker was seen."""
        start = self.console.offset()
        self.console.send(line)
        at = self.console.wait_for(MARK + "init running", start, timeout, "the initramfs's /init")
        seen = time.monotonic()
        self.console.wait_for(MARK + "done", at, timeout, "the end of /init's report")
        self.console.wait_exit(15, "the kernel to power the machine off")
        return self.console.since(start), seen



def start_booti(m, command_line):
    """U-Boot's own way: kernel, initrd and U-Boot's device tree for booti.
    Returns the command that starts the kernel."""
    m.set_bootargs(command_line)
    m.load("$kernel_addr_r", "Image")
    m.load("$ramdisk_addr_r", "initrd.img")
    return "booti $kernel_addr_r $ramdisk_addr_r:$filesize $fdtcontroladdr"


def start_kernstart(m, options):
    """The device-path-from-text driver, then Kernstart with the options as
    its load options. Returns the command that starts it."""
    m.start_driver(DRIVER_NAME)
    m.set_bootargs(options)
    m.load("$kernel_addr_r", KERNSTART_NAME)
    return "bootefi $kernel_addr_r $fdtcontroladdr"
