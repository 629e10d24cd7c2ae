#!/usr/bin/env bash
# Instructions per received datagram, counted by callgrind, which hold still
# on a shared machine where times do not: the driver on the simulated
# controller, the same loop with the driver left out (the controller and the
# MNP driver alone), and lwIP from its receive ring. The driver's run is
# split by where the instructions were spent: the product code, the MNP and
# ARP drivers beneath, the firmware's pool (the allocator of both, so on
# their side), the rest of the firmware with the simulated controller, the
# C library, and the bench's own wire and upper layer.
# Usage: ip4-instructions.sh [path/to/Ip4Bench] [datagrams]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-$top/build/host/bin/Ip4Bench}
datagrams=${2:-6400}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for loop in driver firmware lwip; do
  valgrind --tool=callgrind --toggle-collect='*MeasuredLoop*' --callgrind-out-file="$work/$loop.out" \
    "$bench" --loop=$loop --datagrams="$datagrams" >"$work/$loop.log" 2>&1 ||
    { cat "$work/$loop.log" >&2; exit 1; }
  callgrind_annotate --auto=no --threshold=100 --inclusive=no "$work/$loop.out" >"$work/$loop.txt"
done
python3 - "$work" "$datagrams" "$top" <<'EOF'
import re, sys
work, datagrams, top = sys.argv[1], int(sys.argv[2]), sys.argv[3]
line = re.compile(r'^\s*([\d,]+)\s+\([^)]*\)\s+(\S.*?):(.*?)(?:\s+\[(.*)\])?$')

def where(path, function, obj):
    path = path.replace(top + '/', '')
    if obj and 'lwip' in obj:
        return 'lwIP'
    if path.startswith('NetStack/'):
        return 'link drivers'
    if path.startswith(('Quadnet/', 'Library/', 'Include/')):
        return 'product'
    if path.startswith('Platform/Host/HostMemory.cpp') and ('AllocatePool' in function or 'FreePool' in function):
        return 'pool'
    if path.startswith('Platform/Host/') or path.startswith('/usr/include/c++'):
        return 'firmware'
    if path.startswith('Tests/Bench/'):
        return 'bench'
    if obj and 'libc.so' in obj:
        return 'libc'
    return 'other'

def split(name):
    parts = {}
    total = 0
    for text in open(f'{work}/{name}.txt'):
        if 'PROGRAM TOTALS' in text:
            total = int(text.split()[0].replace(',', ''))
            continue
        m = line.match(text)
        if not m:
            continue
        key = where(m.group(2), m.group(3), m.group(4) or '')
        parts[key] = parts.get(key, 0) + int(m.group(1).replace(',', ''))
    return total / datagrams, {k: v / datagrams for k, v in parts.items()}

driver, driver_parts = split('driver')
firmware, firmware_parts = split('firmware')
lwip, lwip_parts = split('lwip')
show = lambda parts: ', '.join(f'{k} {v:.0f}' for k, v in sorted(parts.items(), key=lambda kv: -kv[1]))
print(f'instructions per datagram over {datagrams} datagrams')
print(f'  driver on the simulated controller  {driver:8.0f}  ({show(driver_parts)})')
print(f'  controller and MNP alone            {firmware:8.0f}')
print(f'  lwIP from its ring                  {lwip:8.0f}  ({show(lwip_parts)})')
own = driver - firmware
print(f'  driver alone (the two above apart)  {own:8.0f}')
if own > 0:
    print(f'ratio instructions per datagram, driver alone, peer lwIP  ours/peer  {lwip / own:.2f}')
# The stack's own code from the frame to the payload: the IPv4 driver with
# its libraries and the MNP and ARP drivers beneath, with and without the
# firmware's pool that both allocate from.
stack = sum(driver_parts.get(k, 0) for k in ('product', 'link drivers'))
pool = driver_parts.get('pool', 0)
peer = lwip_parts.get('lwIP', 0)
if stack > 0:
    print(f'  stack code (IPv4 driver, MNP, ARP)  {stack:8.0f}  (with the pool {stack + pool:.0f})')
    print(f'ratio instructions per datagram, stack code, peer lwIP  ours/peer  {peer / stack:.2f}')
    print(f'ratio instructions per datagram, stack code and pool, peer lwIP  ours/peer  {peer / (stack + pool):.2f}')
EOF
