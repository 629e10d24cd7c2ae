#!/bin/bash
# UDP echo through quadnet-host against the Linux IPv4 stack: quadnet-host
# on a TAP device in a network namespace made (and removed) here, Linux
# sending datagrams of every interesting size (fragmented both ways) and
# with IP options, directly or through a router namespace; the echoes must
# come back byte-exact and the capture must dissect cleanly.
#   udp-echo-interop.sh direct|routed PATH-TO-quadnet-host
set -u
CASE=${1:?case}
HOSTPROG=${2:?quadnet-host}
INTEROP_NAME=qnet-$CASE
INTEROP_LOGS="host.out client.out tshark.log"
. "$(dirname "$0")/interop-lib.sh"

NS="qnet-$CASE-$$"
PEER="qnetp-$CASE-$$"
NSX=(ip netns exec "$NS")
PSX=(ip netns exec "$PEER")

require_tools ip tshark python3

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

STATION=198.18.0.2
HOSTARGS=(--tap tap0 --udp-echo 7 --address $STATION/24)
CLIENT=("${NSX[@]}")
if [ "$CASE" = routed ]; then
  # The namespace with the TAP device routes between it and a peer
  # namespace on another subnet; quadnet-host reaches the peer through
  # its gateway route only.
  make_namespace "$PEER"
  "${NSX[@]}" ip link add veth0 type veth peer name veth1 netns "$PEER" || fail "cannot create veth"
  "${NSX[@]}" ip addr add 198.18.1.1/24 dev veth0
  "${NSX[@]}" ip link set veth0 up
  "${NSX[@]}" sysctl -qw net.ipv4.ip_forward=1
  "${PSX[@]}" ip addr add 198.18.1.2/24 dev veth1
  "${PSX[@]}" ip link set veth1 up
  "${PSX[@]}" ip route add default via 198.18.1.1
  HOSTARGS+=(--gateway 198.18.0.1)
  CLIENT=("${PSX[@]}")
fi

"${NSX[@]}" tshark -i tap0 -w "$TMP/capture.pcapng" >"$TMP/tshark.log" 2>&1 &
PIDS+=($!)
wait_for 100 test -s "$TMP/capture.pcapng" || fail "tshark did not start"
sleep 0.5

"${NSX[@]}" "$HOSTPROG" "${HOSTARGS[@]}" >"$TMP/host.out" 2>&1 &
HOST=$!
PIDS+=("$HOST")
wait_for 100 grep -q "configured $STATION/24" "$TMP/host.out" || fail "quadnet-host was not configured"

cat >"$TMP/client.py" <<'PY'
import os, socket, sys
station = sys.argv[1]
def echo(size, options=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    if options:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, options)
    data = os.urandom(size)
    for attempt in range(3):
        s.sendto(data, (station, 7))
        try:
            back, peer = s.recvfrom(70000)
        except socket.timeout:
            continue
        if back != data:
            sys.exit(f"echo of {size} bytes differs ({len(back)} bytes back)")
        print(f"echo {size} ok" + (" with options" if options else ""))
        return
    sys.exit(f"no echo of {size} bytes")
for size in (1, 1472, 1473, 8000, 65507):
    echo(size)
# Record route (copied to the first fragment only) and a bare NOP list.
echo(100, bytes([7, 7, 4, 0, 0, 0, 0, 0]))
echo(3000, bytes([7, 7, 4, 0, 0, 0, 0, 0]))
echo(64, bytes([1, 1, 1, 0]))
PY
"${CLIENT[@]}" timeout 120 python3 "$TMP/client.py" $STATION >"$TMP/client.out" 2>&1 || fail "echo failed"

kill -INT "$HOST"
wait "$HOST"
STATUS=$?
[ "$STATUS" = 0 ] || fail "quadnet-host exited with status $STATUS"
sleep 0.5

FILTER='_ws.malformed || ip.checksum.status == 0 || udp.checksum.status == 0'
BAD=$(tshark -r "$TMP/capture.pcapng" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y "$FILTER" 2>/dev/null) ||
  fail "tshark cannot read the capture"
[ -z "$BAD" ] || fail "capture has malformed packets or bad checksums:
$BAD"
FRAGS=$(tshark -r "$TMP/capture.pcapng" -Y "ip.src == $STATION && ip.flags.mf == 1" 2>/dev/null | wc -l)
[ "$FRAGS" -gt 0 ] || fail "no fragments from quadnet-host in the capture"
echo "PASS: $CASE ($(grep -c ok "$TMP/client.out") echoes, $FRAGS fragments sent, capture clean)"
