#!/usr/bin/env python3
"""Boot time of Kernstart beside U-Boot's own booti, same kernel, initramfs
and device tree (U-Boot's), in the same run.

Usage: bench-boot.py --kernel VMLINUZ --busybox BUSYBOX [--kernstart EFI --driver EFI] [--runs N]

Each run starts QEMU afresh; the runs of the two loaders alternate so that
a slow spell of the machine hits both. Two wall times per run: from QEMU's
start to the initramfs's first line, and from the command that starts the
loader (booti, or bootefi of Kernstart after its driver is resident) to that
line. Prints the medians and Kernstart's ratio to booti; without Kernstart
(not built yet) only booti is measured. Not run by CTest.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
import linuxboot as lb


def one_run(loader, work, files, command_line, qemu):
    with lb.Machine(work, files, qemu=qemu) as m:
        m.prompt()
        if loader == "booti":
            start = lb.start_booti(m, command_line)
        else:
            start = lb.start_kernstart(m, lb.kernstart_options(m.sectors, "Image", command_line,
                                                               initrd="initrd.img"))
        command = time.monotonic()
        text, seen = m.start_and_wait(start)
        report = lb.init_report(text)
        if report.get("cmdline") != f"[{command_line}]":
            raise lb.Failure(f"{loader}: the kernel saw the command line {report.get('cmdline')!r}")
        return seen - m.started, seen - command


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--busybox", required=True)
    ap.add_argument("--kernstart")
    ap.add_argument("--driver")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--qemu", default="qemu-system-aarch64")
    ap.add_argument("--work", help="directory for disks and logs (default: a temporary one)")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="bench-boot-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    image = lb.plain_image(args.kernel, work)
    initrd = os.path.join(work, "initrd.img")
    lb.build_initramfs(args.busybox, initrd)
    files = [(image, "Image"), initrd]
    loaders = ["booti"]
    if args.kernstart and os.path.isfile(args.kernstart) and args.driver and os.path.isfile(args.driver):
        files += [(args.kernstart, lb.KERNSTART_NAME), (args.driver, lb.DRIVER_NAME)]
        loaders.append("kernstart")
    else:
        print("Kernstart or its driver is not built: measuring booti alone")
    command_line = "console=ttyAMA0 panic=-1 kstest=bench"
    times = {name: [] for name in loaders}
    for run in range(args.runs):
        for name in loaders:
            total, loader = one_run(name, os.path.join(work, f"{name}-{run}"), files, command_line, args.qemu)
            times[name].append((total, loader))
            print(f"run {run + 1} {name:9s}: QEMU start to init {total:6.3f} s, loader command to init {loader:6.3f} s")
    medians = {}
    for name in loaders:
        totals = [t for t, _ in times[name]]
        from_command = [c for _, c in times[name]]
        medians[name] = (statistics.median(totals), statistics.median(from_command))
        print(f"median {name:9s}: QEMU start to init {medians[name][0]:6.3f} s "
              f"(min {min(totals):.3f}, max {max(totals):.3f}), loader command to init {medians[name][1]:6.3f} s")
    if "kernstart" in medians:
        ratio = medians["kernstart"][0] / medians["booti"][0]
        print(f"Kernstart / booti, QEMU start to init: {ratio:.3f} (goal: at most 1.1)")
        print(f"Kernstart / booti, loader command to init: {medians['kernstart'][1] / medians['booti'][1]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
