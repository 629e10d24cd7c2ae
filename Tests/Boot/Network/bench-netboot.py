#!/usr/bin/env python3
"""Network boot time of Kernstart through our stack beside U-Boot's own
tftpboot, same kernel, initramfs, server and link, in one run.

Usage: bench-netboot.py --images BUILD_DIR --kernel VMLINUZ --busybox BUSYBOX --kernstart EFI [--runs N]

For each server in turn (dnsmasq for DHCP and TFTP; dnsmasq for DHCP with
Debian's atftpd for TFTP, which negotiates the RFC 7440 window size) and
each run, both loaders boot, interleaved, each in a fresh QEMU:
  kernstart  the stack's drivers started at the prompt, then Kernstart with
             MAC(...)/IPv4(...)/\\Image paths in bootargs
  u-boot     setenv autoload no; dhcp; tftpboot Image; tftpboot initrd;
             booti (with tftpwindowsize 24, U-Boot's best, against atftpd)
Two figures each: QEMU's start to the initramfs's first line, and the
kernel's transfer alone (Kernstart: its "Downloading" line to the full bar;
U-Boot: its "Loading:" to "done"), as MB/s. Prints min/median/max and the
ratios to U-Boot (higher is better for ours). Needs root; not run by CTest
(about four minutes with three runs).
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
import netboot as nb
import linuxboot as lb
from linuxboot import Failure

UBOOT_WINDOW = 24
COMMAND_LINE = "console=ttyAMA0 panic=-1 kstest=bench"


def kernstart_run(m, image_size):
    nb.start_stack(m, with_text_driver=True)
    m.set_bootargs(nb.tftp_options(COMMAND_LINE))
    m.load("$kernel_addr_r", lb.KERNSTART_NAME)
    start = m.console.offset()
    text, seen = m.start_and_wait("bootefi $kernel_addr_r $fdtcontroladdr", timeout=120)
    began = m.console.wait_for("Downloading the file <\\Image>", start, 1, "the kernel's download")
    ended = m.console.wait_for(f"{nb.BAR_FULL} {image_size // 1024:7d} Kb", began, 1, "the kernel's full bar")
    return text, seen, m.console.time_at(ended - 1) - m.console.time_at(began - 1)


def uboot_run(m, server):
    m.command("setenv autoload no")
    out = m.command("dhcp", 60)
    if "DHCP client bound" not in out:
        raise Failure(f"U-Boot's dhcp failed: {out.strip()}")
    m.command(f"setenv serverip {nb.SERVER}")
    if server == "atftpd":
        m.command(f"setenv tftpwindowsize {UBOOT_WINDOW}")
    m.set_bootargs(COMMAND_LINE)
    start = m.console.offset()
    out = m.command("tftpboot $kernel_addr_r Image", 60)
    if "Bytes transferred" not in out:
        raise Failure(f"U-Boot's tftpboot failed: {out.strip()[-400:]}")
    began = m.console.wait_for("Loading: ", start, 1, "U-Boot's Loading:")
    ended = m.console.wait_for("done", began, 1, "U-Boot's done")
    transfer = m.console.time_at(ended - 1) - m.console.time_at(began - 1)
    out = m.command("tftpboot $ramdisk_addr_r initrd.img", 60)
    if "Bytes transferred" not in out:
        raise Failure(f"U-Boot's tftpboot of the initrd failed: {out.strip()[-400:]}")
    text, seen = m.start_and_wait("booti $kernel_addr_r $ramdisk_addr_r:$filesize $fdtcontroladdr", timeout=60)
    return text, seen, transfer


def one_run(loader, server, args, work, root, image_size, initrd_size):
    files = nb.stack_files(args.images) + [(args.kernstart, lb.KERNSTART_NAME)]
    with nb.Link(work) as link:
        link.dnsmasq(root, tftp=server == "dnsmasq")
        if server == "atftpd":
            link.atftpd(root)
        with lb.Machine(work, files, network=link.network, esp=True) as m:
            try:
                m.prompt()
                if loader == "kernstart":
                    text, seen, transfer = kernstart_run(m, image_size)
                    nb.check_tftp_boot(text, COMMAND_LINE, initrd_size, image_size)
                else:
                    text, seen, transfer = uboot_run(m, server)
                    if lb.init_report(text).get("cmdline") != f"[{COMMAND_LINE}]":
                        raise Failure("U-Boot's boot did not reach /init with the command line")
            except Failure:
                print("---- console (last part) ----\n" + m.console.tail().replace("\b", "") + "\n---- end ----")
                raise
            return seen - m.started, transfer


def spread(values):
    return f"median {statistics.median(values):6.3f} (min {min(values):.3f}, max {max(values):.3f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--busybox", required=True)
    ap.add_argument("--kernstart", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--servers", default="dnsmasq,atftpd")
    ap.add_argument("--work", help="directory for disks and logs (default: a temporary one)")
    args = ap.parse_args()
    nb.require_root("bench-netboot.py")
    work = args.work or tempfile.mkdtemp(prefix="bench-netboot-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    root, initrd_size, image_size = nb.kernel_files(args, work)
    os.chmod(root, 0o777)  # atftpd wants a world-writable root
    megabytes = image_size / 1e6
    loaders = ("kernstart", "u-boot")
    results = {}
    failed = 0
    for server in args.servers.split(","):
        for run in range(args.runs):
            for loader in loaders:
                try:
                    total, transfer = one_run(loader, server, args, os.path.join(work, f"{server}-{loader}-{run}"),
                                              root, image_size, initrd_size)
                except Failure as e:
                    print(f"{server:7s} run {run + 1} {loader:9s}: FAIL: {e} (logs in {work})", flush=True)
                    failed += 1
                    continue
                results.setdefault((server, loader), []).append((total, transfer))
                print(f"{server:7s} run {run + 1} {loader:9s}: QEMU start to /init {total:6.3f} s, "
                      f"kernel {transfer:6.3f} s ({megabytes / transfer:6.1f} MB/s)", flush=True)
    print(f"kernel: {image_size} bytes; initrd: {initrd_size} bytes; {args.runs} runs each, interleaved")
    for server in args.servers.split(","):
        medians = {}
        for loader in loaders:
            if (server, loader) not in results:
                continue
            totals = [t for t, _ in results[(server, loader)]]
            rates = [megabytes / x for _, x in results[(server, loader)]]
            medians[loader] = (statistics.median(totals), statistics.median(rates))
            print(f"{server:7s} {loader:9s}: QEMU start to /init {spread(totals)} s; kernel MB/s {spread(rates)}")
        if len(medians) < 2:
            continue
        print(f"{server:7s} ours/U-Boot: kernel rate {medians['kernstart'][1] / medians['u-boot'][1]:.2f}, "
              f"boot speed (U-Boot's time / ours) {medians['u-boot'][0] / medians['kernstart'][0]:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
