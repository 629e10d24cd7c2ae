#!/usr/bin/env python3
"""Boots a UEFI image with U-Boot under QEMU and checks its console output.

Usage: run-uboot.py [options] IMAGE EXPECTED_TEXT_FILE

The image is checked first (objdump must see PE32+, the subsystem and a
non-empty base-relocation table, since U-Boot itself checks only the machine
type). Then a FAT disk holding the image (and any --file) is built without
root, QEMU's virt machine starts U-Boot with the disk on virtio-blk and no
network, the runner stops autoboot at the prompt, loads the image and starts
it with bootefi. Every line of EXPECTED_TEXT_FILE must appear on the console,
in order. Every wait is bounded and QEMU is always killed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
from uboot import ANSI_ESCAPE, FAILURE_MARKS, UBOOT, Console, Failure, make_disk, qemu_argv


def check_image(objdump, image, subsystem):
    """Checks the PE32+ headers that U-Boot does not look at."""
    out = subprocess.run([objdump, "-p", image], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise Failure(f"{objdump} -p {image} failed: {out.stderr.strip()}")
    text = out.stdout
    if not re.search(r"^Magic\s+020b\s+\(PE32\+\)", text, re.M):
        raise Failure("objdump does not see a PE32+ optional header")
    m = re.search(r"^Subsystem\s+([0-9a-fA-F]+)", text, re.M)
    if not m or int(m.group(1), 16) != subsystem:
        raise Failure(f"subsystem is {m.group(1) if m else 'missing'}, expected {subsystem}")
    m = re.search(r"^Entry 5 [0-9a-fA-F]+ ([0-9a-fA-F]+) Base Relocation Directory", text, re.M)
    if not m or int(m.group(1), 16) == 0:
        raise Failure("the base-relocation directory is empty")
    fixups = sum(int(n) for n in re.findall(r"Number of fixups (\d+)", text))
    if fixups == 0:
        raise Failure("the .reloc section has no fixups")
    if "relocations stripped" in text:
        raise Failure("the image says its relocations are stripped")
    return fixups


def check_relocations_match_elf(objdump, image, elf):
    """The image's DIR64 fixups must be exactly the ELF's relative relocations."""
    pe = subprocess.run([objdump, "-p", image], capture_output=True, text=True, timeout=60, check=True).stdout
    fixed = sorted(int(rva, 16) for rva in re.findall(r"reloc\s+\d+ offset\s+[0-9a-f]+ \[([0-9a-f]+)\] DIR64", pe))
    readelf = objdump.replace("objdump", "readelf")
    if not shutil.which(readelf):
        readelf = "readelf"
    rel = subprocess.run([readelf, "-rW", elf], capture_output=True, text=True, timeout=60, check=True).stdout
    wanted = sorted(int(m, 16) for m in re.findall(r"^([0-9a-f]+)\s+[0-9a-f]+\s+R_AARCH64_RELATIVE", rel, re.M))
    if fixed != wanted:
        raise Failure(f"the image has {len(fixed)} DIR64 fixups but the ELF {len(wanted)} relative relocations"
                      f" (first difference: {sorted(set(fixed) ^ set(wanted))[:4]})")


def match_in_order(console_lines, expected):
    """Index of the first expected line not found after the previous match,
    or None when all match."""
    at = 0
    for i, want in enumerate(expected):
        while at < len(console_lines) and console_lines[at] != want:
            at += 1
        if at == len(console_lines):
            return i
        at += 1
    return None


def compare_with_host(program, lines, expected):
    """The image's lines from the first to the last expected one must be the
    host program's console, line for line."""
    first = lines.index(expected[0])
    last = len(lines) - 1 - lines[::-1].index(expected[-1])
    on_target = lines[first:last + 1]
    run = subprocess.run([program], capture_output=True, timeout=60)
    if run.returncode != 0:
        raise Failure(f"{program} exited with {run.returncode}: {run.stderr.decode().strip()}")
    on_host = [l for l in run.stdout.decode("utf-8", "replace").split("\r\n") if l]
    if on_host != on_target:
        raise Failure("the console differs between U-Boot and the simulated firmware:\n"
                      + "\n".join(f"  u-boot {l!r}" for l in on_target) + "\n"
                      + "\n".join(f"  host   {l!r}" for l in on_host))
    print(f"same as on the host: {len(on_host)} lines")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("image")
    ap.add_argument("expected")
    ap.add_argument("--objdump", default=shutil.which("aarch64-linux-gnu-objdump") or "objdump")
    ap.add_argument("--subsystem", type=int, default=10)
    ap.add_argument("--elf", help="the image's ELF: its relative relocations must match the image's fixups")
    ap.add_argument("--check-only", action="store_true", help="check the image, do not boot it")
    ap.add_argument("--file", action="append", default=[], help="another file for the disk's root")
    ap.add_argument("--work", help="directory for the disk and the console log (default: a temporary one)")
    ap.add_argument("--qemu", default="qemu-system-aarch64")
    ap.add_argument("--bios", default=UBOOT)
    ap.add_argument("--timeout", type=float, default=60, help="seconds for the image to run")
    ap.add_argument("--same-as", help="a host program whose console must show the same lines as the image")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="uboot-")
    os.makedirs(work, exist_ok=True)
    log_path = os.path.join(work, "console.log")
    name = os.path.basename(args.image)
    console = None
    try:
        fixups = check_image(args.objdump, args.image, args.subsystem)
        if args.elf:
            check_relocations_match_elf(args.objdump, args.image, args.elf)
        print(f"image: {name}: PE32+, subsystem {args.subsystem}, {fixups} base relocations")
        if args.check_only:
            print(f"image: {name}: PASS")
            return 0
        with open(args.expected, encoding="utf-8") as f:
            expected = [line.rstrip("\n") for line in f if line.strip()]

        disk = os.path.join(work, "disk.img")
        make_disk(disk, [args.image] + args.file)
        console = Console(qemu_argv(disk, qemu=args.qemu, bios=args.bios), log_path)
        console.stop_autoboot()
        console.command("virtio scan", 30)
        out = console.command(f"load virtio 0:1 $kernel_addr_r {name}", 30)
        if "bytes read" not in out:
            raise Failure(f"U-Boot could not load {name}: {out.strip()}")
        out = console.command("bootefi $kernel_addr_r $fdtcontroladdr", args.timeout)
        for mark in FAILURE_MARKS:
            if mark in out:
                raise Failure(f"the console shows '{mark}'")
        lines = [l.rstrip("\r") for l in ANSI_ESCAPE.sub("", out).replace("\r\n", "\n").split("\n")]
        missing = match_in_order(lines, expected)
        if missing is not None:
            raise Failure(f"expected line {missing + 1} not seen (in order): {expected[missing]!r}")
        if args.same_as:
            compare_with_host(args.same_as, lines, expected)
        print("console of the image:")
        for line in lines:
            if line.strip():
                print("  " + line)
        print(f"boot: {name}: PASS ({len(expected)} expected lines seen)")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print(f"boot: {name}: FAIL: {e}")
        if console is not None:
            print("---- console (last part) ----\n" + console.tail() + "\n---- end ----")
        print(f"console log: {log_path}")
        return 1
    finally:
        if console is not None:
            console.close()


if __name__ == "__main__":
    sys.exit(main())
