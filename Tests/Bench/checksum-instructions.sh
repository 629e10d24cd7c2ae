#!/usr/bin/env bash
# Instructions that the AArch64 image's InetBlockChecksum executes beside
# the four-chain read-add peer (ReadAddPeer.h, built with the product's
# flags), at 1500 bytes and 64 KiB: the figure the issue names for the
# target, where times cannot be taken. The product's own object from the
# aarch64 build is linked into a small Linux program, which QEMU's user-mode
# emulator runs one instruction at a time while logging each; the
# instructions inside that object's routines, and inside the peer, are
# counted.
# Usage: checksum-instructions.sh [build/aarch64]   (needs qemu-aarch64: apt-get install qemu-user)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/aarch64}
object=$build/Library/DxeNetLib/CMakeFiles/DxeNetLib.dir/NetBuffer.cpp.obj
command -v qemu-aarch64 >/dev/null || { echo "qemu-aarch64 is not installed (apt-get install qemu-user)" >&2; exit 1; }
[ -f "$object" ] || { echo "$object is missing; build the aarch64 preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The checksum object refers to the rest of the library, which these runs
# never reach.
aarch64-linux-gnu-g++ -std=c++20 -O2 -mgeneral-regs-only -mstrict-align -static -I "$top/Include" \
  -o "$work/count" "$top/Tests/Bench/ChecksumCount.cpp" "$object" -Wl,--unresolved-symbols=ignore-all
aarch64-linux-gnu-nm --defined-only "$object" | awk '$2 ~ /[Tt]/ {print $3}' >"$work/ours.names"
aarch64-linux-gnu-nm -S --defined-only "$work/count" >"$work/count.syms"
for len in 1500 65536; do
  for who in ours peer; do
    qemu-aarch64 -singlestep -d nochain,exec -D "$work/$who-$len.log" "$work/count" $len $who || true
  done
done
python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
ours_names = set(open(f"{work}/ours.names").read().split())
ranges = {"ours": [], "peer": []}
for line in open(f"{work}/count.syms"):
    parts = line.split()
    if len(parts) != 4:
        continue
    start, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
    if name in ours_names:
        ranges["ours"].append((start, start + size))
    elif "ReadAdd64x4" in name:
        ranges["peer"].append((start, start + size))
pc = re.compile(r"\[[0-9a-f]+/([0-9a-f]+)/")
counts = {}
for length in (1500, 65536):
    for who in ("ours", "peer"):
        n = 0
        for line in open(f"{work}/{who}-{length}.log"):
            m = pc.search(line)
            if m and any(a <= int(m.group(1), 16) < b for a, b in ranges[who]):
                n += 1
        counts[who, length] = n
    o, p = counts["ours", length], counts["peer", length]
    print(f"InetBlockChecksum at {length} bytes: {o} instructions ({o / length:.3f} a byte), "
          f"peer {p} ({p / length:.3f} a byte); ratio ours/peer {p / o:.2f} (higher is better)")
PY
