#!/usr/bin/env python3
"""Boot time of Kernstart beside U-Boot's own booti, same kernel, initramfs
and device tree (U-Boot's), in the same run.

Usage: bench-boot.py --kernel VMLINUZ --busybox BUSYBOX [--kernstart EFI --driver EFI] [--runs N]
                     [--terminal silent|answers|both]

Each run starts QEMU afresh; the runs of the two loaders alternate so that
a slow spell of the machine hits both. Two wall times per run: from QEMU's
start to the initramfs's first line, and from the command that starts the
loader (booti, or bootefi of Kernstart after its driver is resident) to that
line. Prints min/median/max and Kernstart's ratios to booti; without
Kernstart (not built yet) only booti is measured. Not run by CTest.

Phases, from the console's arrival times (the kernel's own boot varies by
tenths of a second and drowns the rest): each U-Boot command from its echo
to the next prompt, the starting command to the hand-over (booti's
"Starting kernel", or the end of Kernstart's timing report), and the
hand-over to the initramfs's marker.

The terminal: U-Boot's UEFI console asks the serial terminal for its size
(a cursor-position query) on the first bootefi and waits about 100 ms for
an answer. A real terminal answers at once; the bare pipe of CTest's runs
never does. "answers" makes the console harness answer as an 80x25
terminal, "silent" leaves it mute, "both" (the default) measures each in
the same interleaved runs. The harness plays the terminal, identically for
both loaders; no firmware or loader code changes with it.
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
from uboot import PROMPT


# What each loader prints last before it jumps into the kernel.
HAND_OVER = {"booti": "Starting kernel ...", "kernstart": "Total Time = "}


class TimedMachine(lb.Machine):
    """A machine that keeps, for every command typed at the prompt, the
    console time from its echo to the next prompt."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.phases = []

    def command(self, line, timeout=30):
        start = self.console.offset()
        out = super().command(line, timeout)
        echoed = self.console.wait_for(line, start, 1, "the echo")
        end = self.console.wait_for(PROMPT, echoed, 1, "the prompt")
        self.phases.append((line.split()[0] + " " + line.split()[-1][:24],
                            self.console.time_at(end - 1) - self.console.time_at(echoed - 1)))
        return out


TERMINAL_SIZE = (25, 80)


def one_run(loader, work, files, command_line, qemu, answers):
    with TimedMachine(work, files, qemu=qemu, terminal=TERMINAL_SIZE if answers else None) as m:
        m.prompt()
        m.phases = []
        if loader == "booti":
            start = lb.start_booti(m, command_line)
        else:
            start = lb.start_kernstart(m, lb.kernstart_options(m.sectors, "Image", command_line,
                                                               initrd="initrd.img"))
        offset = m.console.offset()
        command = time.monotonic()
        text, seen = m.start_and_wait(start)
        report = lb.init_report(text)
        if report.get("cmdline") != f"[{command_line}]":
            raise lb.Failure(f"{loader}: the kernel saw the command line {report.get('cmdline')!r}")
        hand_over = m.console.wait_for(HAND_OVER[loader], offset, 1, "the hand-over")
        handed = m.console.time_at(hand_over - 1)
        phases = m.phases + [("start to hand-over", handed - command), ("hand-over to init", seen - handed)]
        if answers and loader == "kernstart" and m.console.queries_answered == 0:
            raise lb.Failure("U-Boot asked no size query to answer: the terminal figures would be mislabelled")
        return seen - m.started, seen - command, phases


def spread(values):
    return f"{min(values):7.3f} /{statistics.median(values):7.3f} /{max(values):7.3f}"


def terminal_name(answers):
    return "terminal answers" if answers else "terminal silent"


def report_loader(title, runs):
    print(f"{title}: min / median / max, seconds")
    print(f"    {'QEMU start to init':34s} {spread([t for t, _, _ in runs])}")
    print(f"    {'loader command to init':34s} {spread([c for _, c, _ in runs])}")
    for index, (what, _) in enumerate(runs[0][2]):
        print(f"    {what:34s} {spread([p[index][1] for _, _, p in runs])}")
    before = [sum(s for _, s in p[:-1]) for _, _, p in runs]
    print(f"    {'prompt to hand-over, all commands':34s} {spread(before)}")


def report_ratios(title, kernstart, booti):
    for what, index in (("QEMU start to init", 0), ("loader command to init", 1)):
        ratios = [k[index] / b[index] for k, b in zip(kernstart, booti)]
        print(f"Kernstart / booti, {title}, {what}: {spread(ratios)} (min/median/max of run pairs; goal: at most 1.0)")
    ratios = [sum(s for _, s in k[2][:-1]) / sum(s for _, s in b[2][:-1]) for k, b in zip(kernstart, booti)]
    print(f"Kernstart / booti, {title}, prompt to hand-over: {spread(ratios)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--busybox", required=True)
    ap.add_argument("--kernstart")
    ap.add_argument("--driver")
    ap.add_argument("--runs", type=int, default=9, help="interleaved runs of each loader (default 9)")
    ap.add_argument("--terminal", choices=("silent", "answers", "both"), default="both",
                    help="whether the console answers U-Boot's terminal-size query (default: both, interleaved)")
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
    terminals = {"silent": [False], "answers": [True], "both": [False, True]}[args.terminal]
    command_line = "console=ttyAMA0 panic=-1 kstest=bench"
    times = {(answers, name): [] for answers in terminals for name in loaders}
    for run in range(args.runs):
        for answers in terminals:
            for name in loaders:
                total, loader, phases = one_run(name, os.path.join(work, f"{name}-{run}-{int(answers)}"), files,
                                                command_line, args.qemu, answers)
                times[(answers, name)].append((total, loader, phases))
                print(f"run {run + 1} {name:9s} {terminal_name(answers):16s}: QEMU start to init {total:6.3f} s,"
                      f" loader command to init {loader:6.3f} s")
                for what, seconds in phases:
                    print(f"    {what:34s} {seconds * 1000:8.1f} ms")
    for answers in terminals:
        for name in loaders:
            report_loader(f"{name}, {terminal_name(answers)}", times[(answers, name)])
    for answers in terminals:
        if (answers, "kernstart") in times:
            report_ratios(terminal_name(answers), times[(answers, "kernstart")], times[(answers, "booti")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
