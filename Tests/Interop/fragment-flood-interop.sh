#!/bin/bash
# A flood of first fragments with distinct identifications against
# quadnet-host on a TAP device in a network namespace made (and removed)
# here: raw frames from the Linux side, tiny ones and full-sized ones, from
# another host on the link. While they arrive a fragmented ping must go on
# being answered; afterwards quadnet-host still answers plain and fragmented
# pings and UDP echoes, its resident memory grew by no more than a few MiB,
# and it leaves no pool behind when it stops.
#   fragment-flood-interop.sh PATH-TO-quadnet-host
set -u
HOSTPROG=${1:?quadnet-host}
INTEROP_NAME=qfrag
INTEROP_LOGS="host.out client.out flood.out"
. "$(dirname "$0")/interop-lib.sh"

NS="qfrag-$$"
NSX=(ip netns exec "$NS")
STATION=198.18.0.2
# Each flood's fragments, and the rate at which they are sent: well above
# the datagrams the reassembly bound holds, at a rate quadnet-host's reads
# keep up with.
FLOOD=30000
RATE=15000
# Resident growth allowed: the bound is 2 MiB, the frames it keeps are the
# simulated controller's, and the C library keeps some of what is freed.
# Without a bound the full-sized flood alone holds over 50 MiB.
RSS_GROWTH_KIB=16384

require_tools ip ping python3

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

start_echo_station "$NS" $STATION

rss() { rss_kib "$HOST"; }

ping_all() {
  local size=$1 count=$2
  "${NSX[@]}" timeout 60 ping -n -q -c "$count" -s "$size" -W 2 -i 0.2 $STATION >"$TMP/ping.out" 2>&1
  cat "$TMP/ping.out" >>"$TMP/client.out"
  grep -q " $count received" "$TMP/ping.out" || fail "ping -s $size: not every reply came back"
}

cat >"$TMP/echo.py" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for size in (100, 5000):
    data = os.urandom(size)
    for attempt in range(3):
        s.sendto(data, (sys.argv[1], 7))
        try:
            back = s.recv(70000)
        except socket.timeout:
            continue
        if back != data:
            sys.exit("echo of %d bytes differs" % size)
        print("echo %d ok" % size)
        break
    else:
        sys.exit("no echo of %d bytes" % size)
PY
udp_echo() { "${NSX[@]}" timeout 30 python3 "$TMP/echo.py" $STATION >>"$TMP/client.out" 2>&1 || fail "UDP echo failed $1"; }

# Raw Ethernet frames on the Linux side of the TAP device: COUNT first
# fragments (More Fragments set, offset 0) of SIZE payload bytes from
# 198.18.0.66, identifications from FIRST on, RATE a second.
cat >"$TMP/flood.py" <<'PY'
import socket, struct, sys, time
dev, mac, station, count, size, first, rate = sys.argv[1:8]
count, size, first, rate = int(count), int(size), int(first), int(rate)
def csum(b):
    s = sum(struct.unpack("!10H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
own = open("/sys/class/net/%s/address" % dev).read().strip()
eth = bytes.fromhex(mac.replace(":", "")) + bytes.fromhex(own.replace(":", "")) + b"\x08\x00"
src, dst = socket.inet_aton("198.18.0.66"), socket.inet_aton(station)
payload = struct.pack("!HHHH", 4000, 9, 8 + size, 0) + bytes(size - 8) if size >= 8 else bytes(size)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((dev, 0))
start = time.monotonic()
for n in range(count):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + size, (first + n) & 0xFFFF, 0x2000, 64, 17, 0, src, dst)
    s.send(eth + head[:10] + struct.pack("!H", csum(head)) + head[12:] + payload)
    if n % 16 == 15:
        ahead = start + (n + 1) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
print("%d fragments of %d bytes in %.1f s" % (count, size, time.monotonic() - start))
PY

# The first echoes make the ARP entries and the buffers of ordinary work,
# so that what is measured after is the floods' share.
ping_all 56 2
ping_all 3000 2
udp_echo "before the flood"
MAC=$("${NSX[@]}" ip neigh show $STATION dev tap0 | awk '{ for (i = 1; i < NF; i++) if ($i == "lladdr") print $(i + 1) }')
[ -n "$MAC" ] || fail "no neighbour entry for $STATION"
RSS_BEFORE=$(rss)
TX_BEFORE=$("${NSX[@]}" cat /sys/class/net/tap0/statistics/tx_packets)

PEAK=$RSS_BEFORE
ID=1
for size in 8 1480; do
  "${NSX[@]}" timeout 60 python3 "$TMP/flood.py" tap0 "$MAC" $STATION $FLOOD $size $ID $RATE >>"$TMP/flood.out" 2>&1 &
  FLOODER=$!
  # A fragmented ping while the flood goes on, each request a new datagram
  # among the flood's.
  "${NSX[@]}" timeout 60 ping -n -q -c 8 -s 3000 -W 2 -i 0.2 $STATION >"$TMP/ping.out" 2>&1
  cat "$TMP/ping.out" >>"$TMP/client.out"
  while kill -0 "$FLOODER" 2>/dev/null; do
    r=$(rss)
    [ "${r:-0}" -gt "$PEAK" ] && PEAK=$r
    sleep 0.1
  done
  wait "$FLOODER" || fail "the flood of $size-byte fragments could not be sent"
  grep -q " 8 received" "$TMP/ping.out" || fail "the fragmented ping was not answered during the flood of $size-byte fragments"
  ID=$((ID + FLOOD))
done
r=$(rss)
[ "$r" -gt "$PEAK" ] && PEAK=$r
SENT=$(($("${NSX[@]}" cat /sys/class/net/tap0/statistics/tx_packets) - TX_BEFORE))
[ "$SENT" -ge $((2 * FLOOD)) ] || fail "only $SENT frames reached quadnet-host"

# The table is still full of the flood's entries: new datagrams must evict.
ping_all 56 3
ping_all 3000 3
udp_echo "after the flood"
RSS_AFTER=$(rss)
GROWTH=$((PEAK - RSS_BEFORE))
[ "$GROWTH" -le $RSS_GROWTH_KIB ] || fail "resident memory grew by $GROWTH KiB under the flood (from $RSS_BEFORE KiB)"
[ $((RSS_AFTER - RSS_BEFORE)) -le $RSS_GROWTH_KIB ] || fail "resident memory stayed $((RSS_AFTER - RSS_BEFORE)) KiB up"

kill -INT "$HOST"
wait "$HOST"
status=$?
[ "$status" = 0 ] || fail "quadnet-host exited with status $status"
echo "PASS: flood ($SENT fragments sent; fragmented pings answered during the floods, pings and UDP echoes after;" \
  "resident memory $RSS_BEFORE KiB before, peak +$GROWTH KiB, +$((RSS_AFTER - RSS_BEFORE)) KiB after)"
