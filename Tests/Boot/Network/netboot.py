"""Network boots under U-Boot in QEMU: a network namespace with a TAP device
that QEMU's virtio-net-pci NIC sits on, the servers inside it (dnsmasq for
DHCP and TFTP, or dnsmasq for DHCP beside atftpd for TFTP), and the ways of
bringing our network stack up at U-Boot's prompt. The namespace and the
servers are removed when the Link is closed, whatever happened."""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "Linux"))

import linuxboot as lb  # noqa: E402
from linuxboot import Failure  # noqa: E402,F401
from uboot import die_with_parent  # noqa: E402

SKIPPED = 77
TAP = "tap0"
SERVER = "198.18.0.1"
PREFIX = 24
# U-Boot gives its virtio-net device this MAC whatever QEMU's NIC has.
UBOOT_MAC = "525252525252"
# The network controller's device path, as U-Boot builds it.
NIC_PATH = f"VenHw({lb.UBOOT_ROOT_GUID.lower()})/MAC({UBOOT_MAC},0x1)"
# The drivers beneath an IPv4 user, in the order they bind (after the
# deferred procedure calls that each one looks for when it starts): each
# one's Supported needs what the one before installed, so that a single
# connect pass of U-Boot binds them all.
STACK = (("Dpc.efi", "Dpc.efi"), ("Mnp.efi", "Mnp.efi"), ("Arp.efi", "Arp.efi"), ("Quadnet.efi", "Quadnet.efi"),
         ("Udp4.efi", "Udp4.efi"), ("Dhcp4.efi", "Dhcp4.efi"), ("Mtftp4.efi", "Mtftp4.efi"))
NETCONNECT = "NetConnect.efi"
# The progress bar of a download at its end.
BAR_FULL = "[" + "=" * 39 + ">]"
# What a station line of NetConnect looks like.
STATION_LINE = re.compile(r"NetConnect: station \S* (\d+\.\d+\.\d+\.\d+)/(\d+) MAC ([0-9a-f:]{17})")


def require_root(what):
    if os.geteuid() != 0:
        print(f"SKIP: {what} needs root (a network namespace with a TAP device)")
        sys.exit(SKIPPED)


def stack_files(build_dir):
    """The images of the stack and NetConnect from the aarch64 build, as
    (path, name on the disk); a missing one is reported by name."""
    files = [(os.path.join(build_dir, src), name) for src, name in STACK]
    files.append((os.path.join(build_dir, NETCONNECT), NETCONNECT))
    files.append((os.path.join(build_dir, "DevicePathFromText.efi"), lb.DRIVER_NAME))
    for path, _ in files:
        if not os.path.isfile(path):
            raise Failure(f"{path} has not been built")
    return files


def ip_path(kind="DHCP", local="0.0.0.0", mask="0.0.0.0"):
    """The IPv4 node that names our server."""
    return f"IPv4({SERVER},UDP,{kind},{local},0.0.0.0,{mask})"


def tftp_path(name):
    return f"{NIC_PATH}/{ip_path()}/\\{name}"


class Link:
    """A namespace named with the process id, a TAP device in it with the
    server address, and the servers started there."""

    def __init__(self, work, tag="qnb"):
        self.name = f"{tag}-{os.getpid()}"
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.procs = []
        self.created = False
        self.run(None, ["ip", "netns", "add", self.name])
        self.created = True
        self.ns(["ip", "link", "set", "lo", "up"])
        self.ns(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"])
        self.ns(["ip", "addr", "add", f"{SERVER}/{PREFIX}", "dev", TAP])
        self.ns(["ip", "link", "set", TAP, "up"])
        self.network = (self.name, TAP)

    def run(self, prefix, argv, **kw):
        full = (prefix or []) + argv
        out = subprocess.run(full, capture_output=True, text=True, timeout=kw.pop("timeout", 60), **kw)
        if out.returncode != 0 and kw.get("check", True):
            raise Failure(f"{' '.join(full)} failed ({out.returncode}): {out.stderr.strip()}")
        return out

    def ns(self, argv, **kw):
        return self.run(["ip", "netns", "exec", self.name], argv, **kw)

    def background(self, argv, log):
        with open(log, "w") as out:
            proc = subprocess.Popen(["ip", "netns", "exec", self.name] + argv, stdout=out,
                                    stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.procs.append(proc)
        return proc

    def dnsmasq(self, root, tftp=True):
        """DHCP on the link (no ping before a lease: it costs 3 s), and TFTP
        from root unless another server takes port 69."""
        log = os.path.join(self.work, "dnsmasq.log")
        argv = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", f"--interface={TAP}", "--bind-interfaces",
                "--port=0", "--user=root", "--group=root", "--no-ping",
                f"--dhcp-leasefile={os.path.join(self.work, 'leases')}",
                "--dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,1h", "--log-dhcp",
                f"--log-facility={log}"]
        if tftp:
            argv += ["--enable-tftp", f"--tftp-root={root}"]
        self.background(argv, os.path.join(self.work, "dnsmasq.out"))
        self.wait_log(log, "DHCP, IP range", "dnsmasq")

    def atftpd(self, root):
        """Debian's atftpd, which negotiates the window size. The UEFI file
        node names files with a leading backslash, which dnsmasq takes as a
        separator; atftpd is told to drop it."""
        log = os.path.join(self.work, "atftpd.log")
        pattern = os.path.join(self.work, "atftpd.pcre")
        with open(pattern, "w") as f:
            f.write("^\\\\(.*) $1\n")
        self.background(["atftpd", "--daemon", "--no-fork", "--user", "root.root", "--bind-address", SERVER,
                         "--pcre", pattern, "--logfile", log, "--verbose=5", root],
                        os.path.join(self.work, "atftpd.out"))
        # It writes its log only as requests come: ready once port 69 is bound.
        self.wait_log(log, None, "atftpd", port=69)

    def wait_log(self, log, text, what, port=None):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready = text is None or (os.path.exists(log) and text in open(log, errors="replace").read())
            if ready and port is not None:
                ready = f":{port} " in self.ns(["ss", "-Hlun"], check=False).stdout
            if ready:
                return
            if any(p.poll() is not None for p in self.procs):
                break
            time.sleep(0.05)
        raise Failure(f"{what} did not start (see {log})")

    def leases(self):
        path = os.path.join(self.work, "leases")
        return open(path).read() if os.path.exists(path) else ""

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        if self.created:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
            self.created = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_stack(m, with_text_driver=False):
    """The drivers, bottom up, each started with bootefi (and so resident)."""
    m.set_bootargs("")
    if with_text_driver:
        m.start_driver(lb.DRIVER_NAME)
    for _, name in STACK:
        m.start_driver(name)


def kernel_files(args, work):
    """The plain Image and the initramfs in a TFTP root; returns the root,
    the initrd's size and the Image's size."""
    root = os.path.join(work, "tftp")
    os.makedirs(root, exist_ok=True)
    image = lb.plain_image(args.kernel, work)
    shutil.copyfile(image, os.path.join(root, "Image"))
    initrd_size = lb.build_initramfs(args.busybox, os.path.join(root, "initrd.img"))
    os.chmod(root, 0o755)
    return root, initrd_size, os.path.getsize(os.path.join(root, "Image"))


def tftp_options(command_line):
    """Kernstart's load options: kernel and initrd from our server."""
    return (f"{tftp_path('Image')} -f {tftp_path('initrd.img')} -c \"{command_line}\"")


def check_tftp_boot(text, command_line, initrd_size, image_size):
    """What a network boot through Kernstart must show: both downloads with
    full bars, then the command line and the initrd /init saw."""
    for mark in ("Synchronous Abort", "Kernel panic", "Failed to download"):
        if mark in text:
            raise Failure(f"the console shows '{mark}'")
    for name in ("Image", "initrd.img"):
        if f"Downloading the file <\\{name}> from the TFTP server" not in text:
            raise Failure(f"no download of {name}")
    if text.count(BAR_FULL) < 2:
        raise Failure("the progress bar did not end full for both files")
    kb = f"{BAR_FULL} {image_size // 1024:7d} Kb"
    if kb not in text:
        raise Failure(f"the kernel's bar does not end with its size: {kb!r}")
    report = lb.init_report(text)
    if report.get("cmdline") != f"[{command_line}]":
        raise Failure(f"the kernel saw the command line {report.get('cmdline')!r}")
    if report.get("initrd-size") != str(initrd_size):
        raise Failure(f"the initrd in /chosen is {report.get('initrd-size')} bytes, not {initrd_size}")
    print(f"kernel ({image_size} bytes) and initrd ({initrd_size} bytes) downloaded with the bar; /init saw:")
    for key in ("cmdline", "initrd-size", "initrd-start"):
        print(f"  {key}={report.get(key)}")
