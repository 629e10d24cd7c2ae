#!/usr/bin/env bash
# quadnet-host against a hostile peer on its link: a spoofed ICMP redirect
# that would cut an on-link neighbour off, and datagrams from the limited
# broadcast and multicast sources that an echo child must not answer. After
# each attack quadnet-host still answers ping and the UDP echo, and its
# memory is back near where it started.
#   hostile-peer-interop.sh redirect-spoof|bad-source PATH-TO-quadnet-host
set -u
CASE=${1:?case}
HOSTPROG=${2:?quadnet-host}
INTEROP_NAME=qhostile-$CASE
INTEROP_LOGS="host.out client.out"
. "$(dirname "$0")/interop-lib.sh"

NS="qhostile-$CASE-$$"
NSX=(ip netns exec "$NS")
STATION=198.18.0.2

require_tools ip ping python3

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

start_echo_station "$NS" $STATION

# UDP echoes from the Linux side, each answered (three tries apiece).
cat >"$TMP/echo.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.0.1", 0))
s.settimeout(1)
for n in range(int(sys.argv[2])):
    data = b"echo %d " % n + b"x" * (n * 97 % 3000)
    for attempt in range(3):
        s.sendto(data, (sys.argv[1], 7))
        try:
            back, _ = s.recvfrom(70000)
        except socket.timeout:
            continue
        if back != data:
            sys.exit("echo %d differs" % n)
        break
    else:
        sys.exit("no echo %d" % n)
print("%s echoes answered" % sys.argv[2])
PY

still_serving() {
  "${NSX[@]}" timeout 60 python3 "$TMP/echo.py" $STATION 20 >>"$TMP/client.out" 2>&1 ||
    fail "the UDP echo stopped answering after the attack"
  "${NSX[@]}" timeout 30 ping -n -q -c 3 -s 3000 -W 2 $STATION >>"$TMP/client.out" 2>&1 ||
    fail "ping stopped being answered after the attack"
}

rss_kb() { rss_kib "$HOST"; }

# Warm up: neighbours known, the echo child's route to the peer cached.
still_serving
RSS_BEFORE=$(rss_kb)
STATION_MAC=$("${NSX[@]}" ip neigh show $STATION dev tap0 | awk '{print $3}')
[ -n "$STATION_MAC" ] || fail "Linux has no neighbour entry for $STATION"

case "$CASE" in
  redirect-spoof)
    # A redirect "from" the peer itself, about the echo child's traffic to
    # that peer, naming a gateway that does not exist on the link.
    cat >"$TMP/attack.py" <<'PY'
import socket, struct, sys
station = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
inner = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 17, 0,
                    socket.inet_aton(station), socket.inet_aton("198.18.0.1"))
inner = inner[:10] + struct.pack("!H", csum(inner)) + inner[12:] + struct.pack("!HHHH", 7, 40000, 8, 0)
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
for code in (0, 1):
    body = struct.pack("!BBH4s", 5, code, 0, socket.inet_aton("198.18.0.99")) + inner
    s.sendto(body[:2] + struct.pack("!H", csum(body)) + body[4:], (station, 0))
print("sent two spoofed redirects")
PY
    "${NSX[@]}" timeout 20 python3 "$TMP/attack.py" $STATION >>"$TMP/client.out" 2>&1 || fail "cannot send the redirects"
    ;;
  bad-source)
    # UDP to the echo port and echo requests from sources no host may use,
    # to the station, the subnet broadcast and the limited broadcast; any
    # answer from the station in the next two seconds is a failure.
    cat >"$TMP/attack.py" <<'PY'
import socket, struct, sys, time
station, station_mac = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
def datagram(src, dst, proto, payload, ident):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    return head[:10] + struct.pack("!H", csum(head)) + head[12:] + payload
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("tap0", 0))
own_mac = s.getsockname()[4]
ident = 0x7000
for src in ("255.255.255.255", "224.0.0.1", "239.1.1.1"):
    for dst, mac in ((station, station_mac), ("198.18.0.255", b"\xff" * 6), ("255.255.255.255", b"\xff" * 6)):
        udp = struct.pack("!HHHH", 40000, 7, 8 + 16, 0) + b"answer to nobody"
        echo = struct.pack("!BBHHH", 8, 0, 0, 1, ident) + b"ping from nobody"
        echo = echo[:2] + struct.pack("!H", csum(echo)) + echo[4:]
        for proto, payload in ((17, udp), (1, echo)):
            ident += 1
            s.send(mac + own_mac + b"\x08\x00" + datagram(src, dst, proto, payload, ident))
s.settimeout(0.2)
deadline = time.time() + 2
while time.time() < deadline:
    try:
        frame = s.recv(70000)
    except socket.timeout:
        continue
    if frame[6:12] != station_mac or frame[12:14] != b"\x08\x00":
        continue
    proto, dst = frame[23], socket.inet_ntoa(frame[30:34])
    if proto == 17 or (proto == 1 and frame[34] == 0):
        sys.exit("the station answered a datagram from a bad source: protocol %d to %s" % (proto, dst))
print("sent 18 datagrams from bad sources; none answered")
PY
    "${NSX[@]}" timeout 20 python3 "$TMP/attack.py" $STATION "$STATION_MAC" >>"$TMP/client.out" 2>&1 ||
      fail "$(tail -n 1 "$TMP/client.out")"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac

still_serving
RSS_AFTER=$(rss_kb)
# Within 4 MiB of where it was: nothing the attack sent is still held.
[ "$RSS_AFTER" -le $((RSS_BEFORE + 4096)) ] || fail "memory grew from ${RSS_BEFORE} kB to ${RSS_AFTER} kB"
kill -INT "$HOST"
wait "$HOST"
status=$?
[ "$status" = 0 ] || fail "quadnet-host exited with status $status"
echo "PASS: $CASE (echo and ping answered after the attack; memory ${RSS_BEFORE} kB before, ${RSS_AFTER} kB after)"
