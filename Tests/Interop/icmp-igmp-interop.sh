#!/bin/bash
# ICMP and IGMP of quadnet-host against the Linux IPv4 stack: quadnet-host's
# echo child on a TAP device in network namespaces made (and removed) here,
# Linux as pinger, as the sender of a port unreachable, as a router that
# redirects, and as a snooping bridge that queries; the capture must dissect
# cleanly.
#   icmp-igmp-interop.sh ping|flood|ipsec|decap|unreachable|redirect|igmp PATH-TO-quadnet-host
set -u
CASE=${1:?case}
HOSTPROG=${2:?quadnet-host}
INTEROP_NAME=qicmp-$CASE
INTEROP_LOGS="host.out client.out tshark.log mdb.log"
. "$(dirname "$0")/interop-lib.sh"

NS="qicmp-$CASE-$$"
R2="qicmp2-$CASE-$$"
NSX=(ip netns exec "$NS")
R2X=(ip netns exec "$R2")
STATION=198.18.0.2
HOST=

require_tools ip bridge ping tshark python3

make_namespace "$NS"
"${NSX[@]}" ip tuntap add dev tap0 mode tap || fail "cannot create tap0"
LINUX=tap0
case "$CASE" in
  redirect | igmp)
    # The Linux side of the link is a bridge, so that a second router can
    # sit on it (redirect) and so that the bridge snoops and queries (igmp).
    BRARGS=()
    if [ "$CASE" = igmp ]; then
      # Times in hundredths of a second: a query every 3 s answered within
      # 1 s, memberships that lapse after 5 s without a report.
      BRARGS=(mcast_snooping 1 mcast_querier 1 mcast_query_use_ifaddr 1 mcast_igmp_version 2
        mcast_query_interval 300 mcast_query_response_interval 100 mcast_startup_query_interval 100
        mcast_membership_interval 500 mcast_last_member_interval 100 mcast_last_member_count 2)
    fi
    "${NSX[@]}" ip link add br0 type bridge "${BRARGS[@]}" || fail "cannot create the bridge"
    "${NSX[@]}" ip link set tap0 master br0
    "${NSX[@]}" ip link set tap0 up
    LINUX=br0
    ;;
esac
"${NSX[@]}" ip addr add 198.18.0.1/24 dev $LINUX
"${NSX[@]}" ip link set $LINUX up

HOSTARGS=(--tap tap0 --udp-echo 7 --address $STATION/24)
case "$CASE" in
  ipsec) HOSTARGS+=(--ipsec copy) ;;
  decap) HOSTARGS+=(--ipsec decap) ;;
  igmp) HOSTARGS+=(--join 239.1.1.1 --join 239.2.2.2) ;;
  redirect)
    # A second router on the link, in front of 198.19.1.0/24; the first one
    # (the bridge's namespace) knows it, quadnet-host only knows the first.
    make_namespace "$R2"
    "${NSX[@]}" ip link add veth0 type veth peer name veth1 netns "$R2" || fail "cannot create veth"
    "${NSX[@]}" ip link set veth0 master br0
    "${NSX[@]}" ip link set veth0 up
    "${R2X[@]}" ip addr add 198.18.0.3/24 dev veth1
    "${R2X[@]}" ip link set veth1 up
    # The far network's host is the second router itself.
    "${R2X[@]}" ip addr add 198.19.1.1/32 dev lo
    R2_MAC=$("${R2X[@]}" cat /sys/class/net/veth1/address)
    R1_MAC=$("${NSX[@]}" cat /sys/class/net/br0/address)
    "${NSX[@]}" ip route add 198.19.1.0/24 via 198.18.0.3
    "${NSX[@]}" sysctl -qw net.ipv4.ip_forward=1
    "${NSX[@]}" sysctl -qw net.ipv4.conf.all.send_redirects=1
    "${NSX[@]}" sysctl -qw net.ipv4.conf.br0.send_redirects=1
    HOSTARGS+=(--gateway 198.18.0.1)
    ;;
esac

"${NSX[@]}" tshark -i tap0 -w "$TMP/capture.pcapng" >"$TMP/tshark.log" 2>&1 &
TSHARK=$!
PIDS+=("$TSHARK")
wait_for 100 test -s "$TMP/capture.pcapng" || fail "tshark did not start"
sleep 0.5

"${NSX[@]}" "$HOSTPROG" "${HOSTARGS[@]}" >"$TMP/host.out" 2>&1 &
HOST=$!
PIDS+=("$HOST")
wait_for 100 grep -q "configured $STATION/24" "$TMP/host.out" || fail "quadnet-host was not configured"

stop_host() {
  kill -INT "$HOST"
  wait "$HOST"
  local status=$?
  [ "$status" = 0 ] || fail "quadnet-host exited with status $status"
  # The capture is read once tshark has written all of it.
  sleep 0.5
  kill -INT "$TSHARK"
  wait "$TSHARK"
}

# Every reply of COUNT pings of SIZE data bytes comes back.
ping_all() {
  local size=$1 count=$2
  shift 2
  "${NSX[@]}" timeout 120 ping -n -q -c "$count" -s "$size" -W 2 "$@" $STATION >"$TMP/ping.out" 2>&1
  cat "$TMP/ping.out" >>"$TMP/client.out"
  grep -q " $count received" "$TMP/ping.out" || fail "ping -s $size: not every reply came back"
}

capture_clean() {
  local filter='_ws.malformed || ip.checksum.status == 0 || icmp.checksum.status == 0 || igmp.checksum.status == 0'
  local bad
  bad=$(tshark -r "$TMP/capture.pcapng" -o ip.check_checksum:TRUE -Y "$filter" 2>/dev/null) ||
    fail "tshark cannot read the capture"
  [ -z "$bad" ] || fail "capture has malformed packets or bad checksums:
$bad"
}

count() { tshark -r "$TMP/capture.pcapng" -Y "$1" 2>/dev/null | wc -l; }

case "$CASE" in
  ping | ipsec)
    for size in 0 56 1472 1473 8000 65507; do ping_all $size 3; done
    stop_host
    capture_clean
    FRAGS=$(count "ip.src == $STATION && icmp && ip.flags.mf == 1")
    [ "$FRAGS" -gt 0 ] || fail "no fragmented replies from quadnet-host"
    if [ "$CASE" = ipsec ]; then
      grep -q "IPsec provider: [1-9][0-9]* in, [1-9][0-9]* out, [1-9][0-9]* lists, 0 not given back" \
        "$TMP/host.out" || fail "the IPsec provider did not see the traffic or lists were kept"
    fi
    echo "PASS: $CASE (18 pings of 0 to 65507 bytes answered, $FRAGS reply fragments, capture clean)"
    ;;
  flood)
    ping_all 56 10000 -f
    stop_host
    capture_clean
    echo "PASS: flood (10000 of 10000 replies; the driver left no pool behind)"
    ;;
  decap)
    # IP in IP from a raw socket: the provider removes the outer header and
    # the inner UDP datagram (fragmented outside when large) reaches the echo
    # child, whose answer comes back plain.
    cat >"$TMP/tunnel.py" <<'PY'
import os, socket, struct, sys
station = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("198.18.0.1", 0))
rx.settimeout(3)
port = rx.getsockname()[1]
tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, 4)
for n, size in enumerate((1, 100, 1400, 3000, 8000)):
    data = os.urandom(size)
    udp = struct.pack("!HHHH", port, 7, 8 + size, 0) + data
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x5000 + n, 0, 64, 17, 0,
                       socket.inet_aton("198.18.0.1"), socket.inet_aton(station))
    inner = head[:10] + struct.pack("!H", csum(head)) + head[12:] + udp
    for attempt in range(3):
        tx.sendto(inner, (station, 0))
        try:
            back = rx.recv(70000)
        except socket.timeout:
            continue
        if back != data:
            sys.exit("echo of %d bytes differs" % size)
        print("tunnelled echo %d ok" % size)
        break
    else:
        sys.exit("no echo of %d bytes through the tunnel" % size)
PY
    "${NSX[@]}" timeout 60 python3 "$TMP/tunnel.py" $STATION >"$TMP/client.out" 2>&1 || fail "tunnelled echo failed"
    stop_host
    capture_clean
    grep -Eq "IPsec provider: [1-9][0-9]* in, [0-9]+ out, ([5-9]|[1-9][0-9]+) lists, 0 not given back" \
      "$TMP/host.out" || fail "the provider did not remove the outer headers, or kept lists"
    [ "$(count "ip.proto == 4 && ip.dst == $STATION")" -ge 5 ] || fail "no IP in IP in the capture"
    echo "PASS: decap (5 tunnelled datagrams of 1 to 8000 bytes answered after the outer header was removed)"
    ;;
  unreachable)
    # A datagram to the echo port from port 9, where nobody listens on the
    # Linux side: the echo goes to a closed port and Linux answers it.
    cat >"$TMP/send.py" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
data = b"port unreachable, please"
s.sendto(struct.pack("!HHHH", 9, 7, 8 + len(data), 0) + data, (sys.argv[1], 0))
PY
    "${NSX[@]}" timeout 20 python3 "$TMP/send.py" $STATION || fail "cannot send the datagram"
    wait_for 100 grep -q "^icmp-error 3 3 from 198.18.0.1 about 17 to 198.18.0.1$" "$TMP/host.out" ||
      fail "the port unreachable did not reach the echo child"
    stop_host
    capture_clean
    [ "$(count "icmp.type == 3 && icmp.code == 3 && ip.dst == $STATION")" -ge 1 ] ||
      fail "no port unreachable from Linux in the capture"
    echo "PASS: unreachable (Linux's port unreachable reached the child that accepts ICMP errors)"
    ;;
  redirect)
    cat >"$TMP/client.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.19.1.1", 0))
s.settimeout(3)
for n in range(6):
    data = b"redirect me %d" % n
    for attempt in range(3):
        s.sendto(data, (sys.argv[1], 7))
        try:
            back, _ = s.recvfrom(2000)
        except socket.timeout:
            continue
        if back != data:
            sys.exit("echo differs")
        print("echo %d ok" % n)
        break
    else:
        sys.exit("no echo %d" % n)
PY
    "${R2X[@]}" timeout 60 python3 "$TMP/client.py" $STATION >"$TMP/client.out" 2>&1 || fail "echo through the routers failed"
    stop_host
    capture_clean
    [ "$(count "icmp.type == 5 && ip.dst == $STATION && icmp.redir_gw == 198.18.0.3")" -ge 1 ] ||
      fail "Linux sent no redirect to 198.18.0.3"
    # The echoes to the far network: the first through the first router,
    # the ones after the redirect straight to the better one.
    tshark -r "$TMP/capture.pcapng" -Y "ip.src == $STATION && ip.dst == 198.19.1.1 && udp && !icmp" -T fields -e eth.dst \
      2>/dev/null >"$TMP/hops"
    [ "$(head -n 1 "$TMP/hops")" = "$R1_MAC" ] || fail "the first echo did not go through the first router"
    [ "$(tail -n 1 "$TMP/hops")" = "$R2_MAC" ] || fail "the echoes after the redirect did not go to the better hop:
$(cat "$TMP/hops")"
    [ "$(grep -c "$R1_MAC" "$TMP/hops")" = 1 ] || fail "more than one echo went the long way:
$(cat "$TMP/hops")"
    echo "PASS: redirect ($(wc -l <"$TMP/hops") echoes, one through the first router, the rest direct)"
    ;;
  igmp)
    wait_for 100 grep -q "joined 239.2.2.2" "$TMP/host.out" || fail "the groups were not joined"
    mdb() { "${NSX[@]}" bridge mdb show dev br0 | tee -a "$TMP/mdb.log"; }
    listed() { mdb | grep -q "port tap0 grp $1"; }
    wait_for 50 listed 239.1.1.1 || fail "the bridge did not learn 239.1.1.1"
    wait_for 50 listed 239.2.2.2 || fail "the bridge did not learn 239.2.2.2"
    # Three membership intervals: only answers to the queries keep the
    # entries, and they must still be there.
    sleep 15
    listed 239.1.1.1 && listed 239.2.2.2 || fail "the memberships lapsed: reports did not answer the queries"
    stop_host
    wait_for 100 sh -c "! ip netns exec $NS bridge mdb show dev br0 | grep -q 'port tap0 grp 239.'" ||
      fail "the groups stayed on the bridge after quadnet-host left them"
    capture_clean
    QUERIES=$(count "igmp.type == 0x11 && ip.src == 198.18.0.1")
    for g in 239.1.1.1 239.2.2.2; do
      REPORTS=$(count "igmp.type == 0x16 && ip.src == $STATION && igmp.maddr == $g && ip.opt.type == 148")
      [ "$REPORTS" -ge 5 ] || fail "only $REPORTS reports of $g to $QUERIES queries"
      [ "$(count "igmp.type == 0x17 && ip.dst == 224.0.0.2 && igmp.maddr == $g")" = 1 ] ||
        fail "no single leave message for $g"
    done
    # General queries ask about the all-systems group too; it is only ever
    # reported in answer to them, never on its own.
    [ "$(count "igmp.type == 0x16 && igmp.maddr == 224.0.0.1 && ip.ttl == 1 && ip.opt.type == 148")" -ge 1 ] ||
      fail "the all-systems group was not reported in answer to the general queries"
    echo "PASS: igmp ($QUERIES queries answered, groups listed while joined and dropped after the leave)"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac
