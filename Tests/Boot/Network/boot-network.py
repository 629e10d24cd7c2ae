#!/usr/bin/env python3
"""Our network stack under U-Boot in QEMU, on a virtio-net-pci NIC whose TAP
device lies in a network namespace made (and removed) here, with dnsmasq
serving DHCP and TFTP there.

Usage: boot-network.py CASE --images BUILD_DIR [--kernel VMLINUZ --busybox BUSYBOX]

Cases:
  ping          the drivers started at the prompt, NetConnect.efi connects
                them and asks DHCP; Linux pings the station 1,000 times with
                sizes up to 8,000 bytes (fragmented both ways), no loss, and
                its neighbour table holds U-Boot's MAC
  tftp          Kernstart with MAC(...)/IPv4(...)/\\Image paths in bootargs
                downloads Debian's kernel and an initramfs and boots them;
                the loader's own connect along the path binds the drivers
  tftp-bootmgr  the same from a Boot0001 option started by bootefi bootmgr

Exits with 77 (skipped) without root.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps __pycache__ out of the source tree
import netboot as nb
import linuxboot as lb
from linuxboot import Failure

PING_SIZES = (56, 500, 1472, 1473, 2000, 3000, 4500, 6000, 7000, 8000)
PINGS_PER_SIZE = 100


def start_netconnect(m, options, what):
    """Starts NetConnect.efi with the options; returns the console offset
    before it and the station line's (address, prefix, MAC) once shown."""
    m.set_bootargs(options)
    m.load("$kernel_addr_r", nb.NETCONNECT)
    start = m.console.offset()
    m.console.send("bootefi $kernel_addr_r $fdtcontroladdr")
    m.console.wait_for("\n", m.console.wait_for("NetConnect: station ", start, 30, what), 5, what)
    match = nb.STATION_LINE.search(lb.ANSI_ESCAPE.sub("", m.console.since(start)))
    if not match:
        raise Failure(f"no station line: {m.console.since(start)[-500:]!r}")
    return start, match.groups()


def run_ping(args, work):
    files = nb.stack_files(args.images)
    with nb.Link(work) as link, lb.Machine(work, files, network=link.network, esp=True) as m:
        try:
            link.dnsmasq(os.path.join(work, "tftp"), tftp=False)
            m.prompt()
            nb.start_stack(m)
            start, (address, prefix, mac) = start_netconnect(m, "-d -t 300", "the station's DHCP address")
            text = m.console.since(start)
            if f"network device {nb.NIC_PATH}".lower() not in text.lower():
                raise Failure(f"NetConnect did not show the controller {nb.NIC_PATH}")
            if "(IPv4 up)" not in text:
                raise Failure("the IPv4 driver did not bind to the controller")
            print(f"station {address}/{prefix}, MAC {mac}")
            if mac.replace(":", "") != nb.UBOOT_MAC.lower():
                raise Failure(f"the station's MAC is {mac}, not U-Boot's {nb.UBOOT_MAC}")
            if mac not in link.leases():
                raise Failure(f"dnsmasq has no lease for {mac}")
            total = 0
            for size in PING_SIZES:
                out = link.ns(["ping", "-q", "-c", str(PINGS_PER_SIZE), "-i", "0.01", "-W", "2", "-s", str(size),
                               address], check=False, timeout=60).stdout
                got = re.search(r"(\d+) packets transmitted, (\d+) received", out)
                if not got or got.group(1) != got.group(2) or int(got.group(2)) != PINGS_PER_SIZE:
                    raise Failure(f"pings of {size} bytes: {out.strip()}")
                rtt = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)", out)
                print(f"  {PINGS_PER_SIZE} pings of {size:5d} bytes: no loss, rtt avg {rtt.group(2)} ms")
                total += int(got.group(2))
            neigh = link.ns(["ip", "neigh", "show", address, "dev", nb.TAP]).stdout.strip()
            print(f"ip neigh: {neigh}")
            if f"lladdr {mac}" not in neigh:
                raise Failure(f"Linux's neighbour entry is {neigh!r}, not {mac}")
            at = m.console.offset()
            m.console.send("")
            m.console.wait_for("NetConnect: key pressed", at, 10, "NetConnect to end on a key")
            m.console.wait_for("=> ", at, 10, "the prompt")
            print(f"{total} pings answered, none lost")
        except Failure:
            print("---- console (last part) ----\n" + m.console.tail() + "\n---- end ----")
            raise


def run_tftp(args, work, bootmgr):
    root, initrd_size, image_size = nb.kernel_files(args, work)
    files = nb.stack_files(args.images) + [(args.kernstart, lb.KERNSTART_NAME)]
    command_line = f"console=ttyAMA0 panic=-1 kstest={'tftp-bootmgr' if bootmgr else 'tftp'}"
    options = nb.tftp_options(command_line)
    if bootmgr:
        sectors = lb.disk_sectors()
        option = lb.load_option("Kernstart", lb.file_device_path(sectors, lb.KERNSTART_NAME),
                                (options + "\0").encode("utf-16-le"))
        option_file = os.path.join(work, "boot0001.bin")
        with open(option_file, "wb") as f:
            f.write(option)
        files.append(option_file)
    with nb.Link(work) as link, lb.Machine(work, files, network=link.network, esp=True) as m:
        try:
            link.dnsmasq(root)
            m.prompt()
            nb.start_stack(m, with_text_driver=True)
            if bootmgr:
                m.store_boot_option("boot0001.bin")
                start = "bootefi bootmgr $fdtcontroladdr"
            else:
                m.set_bootargs(options)
                m.load("$kernel_addr_r", lb.KERNSTART_NAME)
                start = "bootefi $kernel_addr_r $fdtcontroladdr"
            text, _ = m.start_and_wait(start, timeout=120)
            nb.check_tftp_boot(text, command_line, initrd_size, image_size)
        except Failure:
            print("---- console (last part) ----\n" + m.console.tail().replace("\b", "") + "\n---- end ----")
            raise


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("case", choices=("ping", "tftp", "tftp-bootmgr"))
    ap.add_argument("--images", required=True, help="the aarch64 build directory with the .efi images")
    ap.add_argument("--kernel", help="the arm64 kernel (Image or compressed vmlinuz)")
    ap.add_argument("--busybox", help="a static arm64 busybox")
    ap.add_argument("--kernstart", help="Kernstart.efi for QEMU's virt machine")
    ap.add_argument("--work", help="directory for the disk and the logs (default: a temporary one)")
    ap.add_argument("--show-console", action="store_true", help="print U-Boot's whole console of the run")
    args = ap.parse_args()
    nb.require_root(f"boot-network.py {args.case}")
    work = args.work or tempfile.mkdtemp(prefix="netboot-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    try:
        if args.case == "ping":
            run_ping(args, work)
        else:
            for what, path in (("kernel", args.kernel), ("busybox", args.busybox), ("Kernstart", args.kernstart)):
                if not path or not os.path.isfile(path):
                    raise Failure(f"the {what} {path} is missing")
            run_tftp(args, work, args.case == "tftp-bootmgr")
        if args.show_console:
            with open(os.path.join(work, "console.log"), encoding="utf-8", errors="replace") as f:
                # The progress bar redraws itself with backspaces: show its last state.
                text = re.sub(r"[^\n]*\x08+", "", lb.ANSI_ESCAPE.sub("", f.read()).replace("\r", ""))
                print(text)
        print(f"boot: network {args.case}: PASS")
        return 0
    except (Failure, OSError) as e:
        print(f"boot: network {args.case}: FAIL: {e}")
        print(f"logs: {work}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
