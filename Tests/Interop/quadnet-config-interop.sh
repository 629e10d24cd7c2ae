#!/bin/bash
# Station configuration of quadnet-host against Linux peers: quadnet-host on
# a TAP device in a network namespace made (and removed) here, dnsmasq bound
# to that device only, the UDP echo child on the default address answering
# Linux.
#   dhcp     address, router and DNS servers leased from dnsmasq, with the
#            echo child on the default address and without a child
#   cable    the Linux side taken down and up again: the service leases anew
#   restart  a static configuration stored in the variable file comes back
#            without options (and no DHCP is tried)
#   quadnet-config-interop.sh dhcp|cable|restart PATH-TO-quadnet-host
set -u
CASE=${1:?case}
HOSTPROG=${2:?quadnet-host}
INTEROP_NAME=qcfg-$CASE
INTEROP_LOGS="host.out host2.out echo.out dnsmasq.log"
. "$(dirname "$0")/interop-lib.sh"

NS="qcfg-$CASE-$$"
NSX=(ip netns exec "$NS")

require_tools ip dnsmasq python3

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

"${NSX[@]}" dnsmasq --no-daemon --conf-file=/dev/null --interface=tap0 --bind-interfaces --port=0 \
  --user=root --group=root --dhcp-leasefile="$TMP/leases" \
  --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,1h \
  --dhcp-option=option:router,198.18.0.1 --dhcp-option=option:dns-server,198.18.0.53,198.18.0.54 \
  --log-dhcp --log-facility="$TMP/dnsmasq.log" 2>/dev/null &
PIDS+=($!)
wait_for 100 grep -q "DHCP, IP range" "$TMP/dnsmasq.log" || fail "dnsmasq did not start"

cat >"$TMP/echo.py" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
data = os.urandom(512)
for attempt in range(10):
    s.sendto(data, (sys.argv[1], 7))
    try:
        back, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    if back != data or peer != (sys.argv[1], 7):
        sys.exit(f"the echo from {peer} differs")
    print(f"echo from {sys.argv[1]} ok")
    sys.exit(0)
sys.exit(f"no echo from {sys.argv[1]}")
PY
echo_from() {
  "${NSX[@]}" timeout 30 python3 "$TMP/echo.py" "$1" >>"$TMP/echo.out" 2>&1 || fail "no UDP echo from $1"
}

# Starts quadnet-host with output to the named file and waits until it has
# printed the configured address (whose value is left in ADDRESS).
start_host() {
  local out=$1
  shift
  "${NSX[@]}" "$HOSTPROG" --tap tap0 "$@" >"$TMP/$out" 2>&1 &
  HOST=$!
  PIDS+=("$HOST")
  wait_for 300 grep -q "^configured " "$TMP/$out" || fail "quadnet-host was not configured"
  ADDRESS=$(sed -n 's|^configured \([0-9.]*\)/.*|\1|p' "$TMP/$out" | tail -n 1)
}

stop_host() {
  kill -INT "$HOST"
  wait "$HOST"
  local status=$?
  [ "$status" = 0 ] || fail "quadnet-host exited with status $status"
}

acks() { grep -c "DHCPACK(tap0)" "$TMP/dnsmasq.log"; }

case "$CASE" in
  dhcp | cable)
    start_host host.out --dhcp --udp-echo 7 --var-store "$TMP/vars"
    grep -Eq "^configured 198\.18\.0\.(1[0-4][0-9]|150)/24$" "$TMP/host.out" || fail "not a leased address: $ADDRESS"
    wait_for 50 grep -q "^router 198\.18\.0\.1$" "$TMP/host.out" || fail "no router from the lease"
    wait_for 50 grep -q "^dns 198\.18\.0\.53 198\.18\.0\.54$" "$TMP/host.out" || fail "no DNS servers from the lease"
    MAC=$(awk -v a="$ADDRESS" '$3 == a { print $2 }' "$TMP/leases")
    [ -n "$MAC" ] || fail "dnsmasq has no lease for $ADDRESS"
    echo_from "$ADDRESS"
    if [ "$CASE" = cable ]; then
      BEFORE=$(acks)
      "${NSX[@]}" ip link set tap0 down
      sleep 2
      "${NSX[@]}" ip link set tap0 up
      wait_for 300 sh -c "[ \$(grep -c 'DHCPACK(tap0)' '$TMP/dnsmasq.log') -gt $BEFORE ]" ||
        fail "no new lease after the cable came back"
      grep -q "DHCPACK(tap0) $ADDRESS $MAC" "$TMP/dnsmasq.log" || fail "the new lease is not for $ADDRESS"
      : >"$TMP/echo.out"
      echo_from "$ADDRESS"
    fi
    stop_host
    if [ "$CASE" = dhcp ]; then
      # DHCP already stored and no child on the default address: --dhcp
      # itself has to start the lease, and gets the same address again.
      LEASED=$ADDRESS
      start_host host2.out --dhcp --var-store "$TMP/vars"
      [ "$ADDRESS" = "$LEASED" ] || fail "leased $ADDRESS the second time, $LEASED the first"
      stop_host
    fi
    ;;
  restart)
    start_host host.out --static 198.18.0.9/24 --gateway 198.18.0.1 --dns 198.18.0.53 --var-store "$TMP/vars" \
      --udp-echo 7
    [ "$ADDRESS" = 198.18.0.9 ] || fail "configured $ADDRESS, not 198.18.0.9"
    echo_from 198.18.0.9
    stop_host
    start_host host2.out --var-store "$TMP/vars" --udp-echo 7
    grep -q "^configured 198\.18\.0\.9/24$" "$TMP/host2.out" || fail "the stored address did not come back"
    wait_for 50 grep -q "^router 198\.18\.0\.1$" "$TMP/host2.out" || fail "the stored gateway did not come back"
    wait_for 50 grep -q "^dns 198\.18\.0\.53$" "$TMP/host2.out" || fail "the stored DNS server did not come back"
    echo_from 198.18.0.9
    stop_host
    ! grep -q "DHCPDISCOVER" "$TMP/dnsmasq.log" || fail "DHCP was tried under the stored static configuration"
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac
echo "PASS: $CASE ($(grep -c ok "$TMP/echo.out") echoes, $(acks) leases)"
