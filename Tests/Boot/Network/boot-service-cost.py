#!/usr/bin/env python3
"""What the boot services our network drivers call per frame cost under
U-Boot, measured by BootServiceCost.efi twice in fresh QEMU runs: once on a
bare U-Boot, and once with the stack's drivers started at the prompt and
bound to U-Boot's virtio-net controller (the state in which a download
runs). Each run prints the firmware's event count and memory-map length
beside the times, so that a dearer call can be told to come from a longer
walk.

Usage: boot-service-cost.py --images BUILD_DIR [--work DIR]

Needs root (the NIC's TAP lies in a network namespace made here); not run
by CTest.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
import netboot as nb
import linuxboot as lb

COST_IMAGE = "BootServiceCost.efi"


def measure(images, work, with_stack):
    files = nb.stack_files(images) + [(os.path.join(images, COST_IMAGE), COST_IMAGE)]
    os.makedirs(os.path.join(work, "tftp"), exist_ok=True)
    with nb.Link(work) as link, lb.Machine(work, files, network=link.network, esp=True) as m:
        link.dnsmasq(os.path.join(work, "tftp"), tftp=False)
        m.prompt()
        if with_stack:
            nb.start_stack(m)
            m.set_bootargs("-c")  # the image connects every SNP handle first
        m.load("$kernel_addr_r", COST_IMAGE)
        start = m.console.offset()
        m.console.send("bootefi $kernel_addr_r $fdtcontroladdr")
        m.console.wait_for("BootServiceCost: done", start, 600, "the measurements")
        text = lb.ANSI_ESCAPE.sub("", m.console.since(start)).replace("\r", "")
        return [line.strip() for line in text.split("\n") if line.strip().startswith("BootServiceCost:")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", required=True, help="the aarch64 build directory")
    ap.add_argument("--work", help="directory for disks and logs (default: a temporary one)")
    args = ap.parse_args()
    nb.require_root("boot-service-cost.py")
    work = args.work or tempfile.mkdtemp(prefix="boot-service-cost-")
    try:
        for title, with_stack in (("bare U-Boot", False), ("stack bound", True)):
            print(f"{title}:")
            for line in measure(args.images, os.path.join(work, title.split()[0]), with_stack):
                print(f"    {line}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
