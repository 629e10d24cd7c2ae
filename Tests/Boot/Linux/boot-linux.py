#!/usr/bin/env python3
"""Boots Debian's arm64 kernel with a busybox initramfs under U-Boot in QEMU
and checks what the kernel received.

Usage: boot-linux.py CASE --kernel VMLINUZ --busybox BUSYBOX [--kernstart EFI --driver EFI]

Cases:
  booti              U-Boot's own booti (the baseline beside Kernstart)
  booti-el2          the same at EL2 with GICv3
  kernstart          Kernstart in boot-manager mode: kernel, -f initrd, -c command line
  kernstart-dtb      the same with -d and a device tree file made with dtc
  kernstart-el2      the same as kernstart at EL2 with GICv3
  kernstart-bootmgr  a Boot0001 load option carrying the arguments, started by bootefi bootmgr
  kernstart-missing  a kernel path that does not exist: the loader's errors, U-Boot's prompt back
  device-path        U-Boot's own text of the disk's partition (--probe) is the text the tests give

The Kernstart cases exit with 77 (skipped) when Kernstart.efi or the
device-path-from-text driver has not been built; once both exist they run.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
import linuxboot as lb
from linuxboot import Failure

SKIPPED = 77
# "misaligned": the kernel's "[Firmware Bug]: Kernel image misaligned at
# boot" when its Image was not placed as its header asks.
FAILURE_MARKS = ("Synchronous Abort", "Kernel panic", "Unable to handle kernel", "resetting ...", "misaligned")
KERNEL_FIRST_LINE = "Booting Linux on physical CPU"
TIMING_REPORT = "Total Time = 0 ms"

CASES = {
    "booti": dict(loader="booti"),
    "booti-el2": dict(loader="booti", machine=lb.MACHINE_EL2_GICV3, el="EL2", gic="GICv3:"),
    "kernstart": dict(loader="kernstart"),
    "kernstart-dtb": dict(loader="kernstart", fdt=True),
    "kernstart-el2": dict(loader="kernstart", machine=lb.MACHINE_EL2_GICV3, el="EL2", gic="GICv3:"),
    "kernstart-bootmgr": dict(loader="bootmgr"),
    "kernstart-missing": dict(loader="kernstart", kernel="NoSuchImage", fails=True),
    "device-path": dict(loader="probe"),
}


def expect(report, key, want, what):
    got = report.get(key)
    if got != want:
        raise Failure(f"{what}: /init saw {key}={got!r}, expected {want!r}")


def check_kernel_report(case, text, command_line, initrd_size, loader):
    """What every successful boot must show: the command line, the initrd
    in /chosen with its size, the exception level, a clean run of /init."""
    for mark in FAILURE_MARKS:
        if mark in text:
            raise Failure(f"the console shows '{mark}'")
    report = lb.init_report(text)
    expect(report, "cmdline", f"[{command_line}]", "the kernel command line")
    chosen = report.get("chosen", "").strip("[] ").split()
    for prop in ("linux,initrd-start", "linux,initrd-end", "bootargs"):
        if prop not in chosen:
            raise Failure(f"/chosen lacks {prop}: {chosen}")
    expect(report, "initrd-size", str(initrd_size), "the initrd size in /chosen")
    start = int(report["initrd-start"], 16)
    if loader != "booti" and not lb.RAM_BASE <= start < lb.RAM_BASE + lb.LOAD_MAX_OFFSET:
        raise Failure(f"the initrd is at {start:#x}, not below RAM base + {lb.LOAD_MAX_OFFSET:#x}")
    expect(report, "el", case.get("el", "EL1"), "the exception level the kernel started at")
    if case.get("gic") and case["gic"] not in text:
        raise Failure(f"the kernel did not report '{case['gic']}'")
    if case.get("fdt"):
        expect(report, "fdt-origin", "dtc", "the device tree the kernel got")
    elif "fdt-origin" in report:
        raise Failure("the kernel got the test's device tree file without -d")
    if loader != "booti":
        # The loader writes each initrd bound as 8 bytes whatever the cells say.
        for key in ("initrd-start", "initrd-end"):
            if len(report[key]) != 2 + 16:
                raise Failure(f"/chosen's linux,{key} is {report[key]}, not one 64-bit value")
        # The firmware's runtime regions come through as reservations in RAM.
        reserved = [tuple(int(v, 16) for v in r.split("+"))
                    for r in report.get("memreserve", "").strip("[]").split()]
        if not reserved:
            raise Failure("the kernel's device tree has no memory reservations")
        ram_end = lb.RAM_BASE + lb.MEMORY_MIB * 1024 * 1024
        for base, size in reserved:
            if size == 0 or base % 4096 or not lb.RAM_BASE <= base < base + size <= ram_end:
                raise Failure(f"the reservation {base:#x}+{size:#x} is not whole pages of RAM")
        report_at = text.find(TIMING_REPORT)
        first = text.find(KERNEL_FIRST_LINE)
        if report_at < 0:
            raise Failure(f"no timing report '{TIMING_REPORT}' on the serial port")
        if first < 0 or first < report_at:
            raise Failure(f"the timing report does not come before '{KERNEL_FIRST_LINE}'")
    return report


def check_device_path(args, work):
    """The probe prints the firmware's text of the device it was loaded from;
    the load options of the Kernstart cases must name that same partition."""
    with lb.Machine(work, [args.probe], qemu=args.qemu, bios=args.bios) as m:
        m.prompt()
        m.load("$kernel_addr_r", os.path.basename(args.probe))
        out = m.command("bootefi $kernel_addr_r $fdtcontroladdr")
        report = {}
        for line in out.replace("\r", "").split("\n"):
            if line.startswith("DevicePathProbe: "):
                key, _, value = line[len("DevicePathProbe: "):].partition(" ")
                report[key] = value
        want = lb.partition_text(m.sectors)
        print(f"U-Boot's partition: {report.get('device')}\nU-Boot's file path: {report.get('file')}")
        if report.get("device", "").lstrip("/") != want:
            raise Failure(f"U-Boot's text of the partition is {report.get('device')!r}, the tests give {want!r}")


def run_case(name, args, work):
    case = CASES[name]
    if case["loader"] == "probe":
        return check_device_path(args, work)
    loader = case["loader"]
    machine = case.get("machine", lb.MACHINE_EL1)
    image = lb.plain_image(args.kernel, work)
    initrd = os.path.join(work, "initrd.img")
    initrd_size = lb.build_initramfs(args.busybox, initrd)
    files = [(image, "Image"), initrd]
    if case.get("fdt"):
        files.append(lb.machine_dtb(os.path.join(work, "virt.dtb"), machine, args.qemu, args.bios))
    if loader != "booti":
        files += [(args.kernstart, lb.KERNSTART_NAME), (args.driver, lb.DRIVER_NAME)]
    command_line = f"console=ttyAMA0 panic=-1 kstest={name}"
    if loader == "bootmgr":
        # The option's bytes go on the disk; U-Boot stores them from memory.
        sectors = lb.disk_sectors()
        options = lb.kernstart_options(sectors, "Image", command_line, initrd="initrd.img")
        option = lb.load_option("Kernstart", lb.file_device_path(sectors, lb.KERNSTART_NAME),
                                (options + "\0").encode("utf-16-le"))
        option_file = os.path.join(work, "boot0001.bin")
        with open(option_file, "wb") as f:
            f.write(option)
        files.append(option_file)

    with lb.Machine(work, files, machine=machine, qemu=args.qemu, bios=args.bios) as m:
        if m.sectors != lb.disk_sectors():
            raise Failure(f"the partition has {m.sectors} sectors, the load option names {lb.disk_sectors()}")
        try:
            m.prompt()
            if loader == "booti":
                text, _ = m.start_and_wait(lb.start_booti(m, command_line))
            else:
                if loader == "bootmgr":
                    m.start_driver(lb.DRIVER_NAME)
                    m.store_boot_option("boot0001.bin")
                    start = "bootefi bootmgr $fdtcontroladdr"
                else:
                    start = lb.start_kernstart(m, lb.kernstart_options(
                        m.sectors, case.get("kernel", "Image"), command_line, initrd="initrd.img",
                        fdt="virt.dtb" if case.get("fdt") else None))
                if case.get("fails"):
                    out = m.command(start, 60)
                    # r = 14 is EFI_NOT_FOUND, the status the loader returns.
                    for want in ("ERROR: Did not find Linux kernel (Not Found).",
                                 "Linux boot loader error - Not Found.", "Application failed, r = 14"):
                        if want not in out:
                            raise Failure(f"the loader did not print '{want}'")
                    if KERNEL_FIRST_LINE in out:
                        raise Failure("a kernel started although its path does not exist")
                    m.command("version")  # the prompt is back and answers
                    show = [l for l in out.replace("\r", "").split("\n") if l.strip()]
                    print("console after bootefi:\n" + "\n".join("  " + l for l in show))
                    return
                text, _ = m.start_and_wait(start)
            check_kernel_report(case, text, command_line, initrd_size, loader)
            lines = [l for l in text.replace("\r", "").split("\n")
                     if lb.MARK in l or TIMING_REPORT in l or KERNEL_FIRST_LINE in l]
            print("console lines seen:\n" + "\n".join("  " + l for l in lines))
        except Failure:
            tail = m.console.tail()
            print("---- console (last part) ----\n" + tail + "\n---- end ----")
            if "Synchronous Abort" in tail and lb.KERNSTART_NAME in tail:
                # The usual cause: an image built for other hardware than QEMU's virt machine.
                print(f"hint: the abort is in {lb.KERNSTART_NAME}; is {args.kernstart} the qemu-virt build"
                      " (GIC distributor 0x08000000, PL011 0x09000000)?")
            print(f"console log: {m.log_path}")
            raise


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--kernel", required=True, help="the arm64 kernel (Image or compressed vmlinuz)")
    ap.add_argument("--busybox", required=True, help="a static arm64 busybox")
    ap.add_argument("--kernstart", help="Kernstart.efi")
    ap.add_argument("--driver", help="the boot-service driver that installs the device-path-from-text protocol")
    ap.add_argument("--probe", help="DevicePathProbe.efi, for the device-path case")
    ap.add_argument("--work", help="directory for the disk and the console log (default: a temporary one)")
    ap.add_argument("--show-console", action="store_true", help="print the whole console of the run")
    ap.add_argument("--qemu", default="qemu-system-aarch64")
    ap.add_argument("--bios", default=None)
    args = ap.parse_args()

    if CASES[args.case]["loader"] not in ("booti", "probe"):
        for what, path in (("Kernstart image", args.kernstart), ("device-path-from-text driver", args.driver)):
            if not path or not os.path.isfile(path):
                print(f"SKIP: {args.case}: the {what} {path or '(none given)'} has not been built")
                return SKIPPED
    for what, path in (("kernel", args.kernel), ("busybox", args.busybox)):
        if not os.path.isfile(path):
            print(f"boot: {args.case}: FAIL: the {what} {path} is missing (run scripts/setup)")
            return 1
    work = args.work or tempfile.mkdtemp(prefix="linux-boot-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        run_case(args.case, args, work)
        if args.show_console:
            with open(os.path.join(work, "console.log"), encoding="utf-8", errors="replace") as f:
                print(lb.ANSI_ESCAPE.sub("", f.read()).replace("\r", ""))
        print(f"boot: {args.case}: PASS")
        return 0
    except (Failure, OSError) as e:
        print(f"boot: {args.case}: FAIL: {e}")
        return 1
    except Exception as e:  # a failed tool run (dtc, cpio, mcopy) carries its output
        print(f"boot: {args.case}: FAIL: {type(e).__name__}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
