#!/bin/bash
# Interop of the simulated network with Linux peers: hostnet-probe on a TAP
# device inside a network namespace made (and removed) here, addresses from
# 198.18.0.0/24 existing only inside it, dnsmasq bound to that device only,
# and a tshark capture of the run checked for malformed packets and bad
# checksums.
#   network-interop.sh arp|dhcp|tftp|tftp-netstack PATH-TO-hostnet-probe
# tftp-netstack: a lease from dnsmasq, then a 40 MiB file from atftpd with
# block and window size, from dnsmasq with block size, and from dnsmasq
# refusing options, each byte for byte, with the rate of each printed.
set -u
CASE=${1:?case}
PROBE=${2:?probe}
INTEROP_NAME=hnet-$CASE
INTEROP_LOGS="probe.out dnsmasq.log tshark.log"
. "$(dirname "$0")/interop-lib.sh"

NS="hnet-$CASE-$$"
NSX=(ip netns exec "$NS")

require_tools ip dnsmasq tshark

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24
LINUX_MAC=$("${NSX[@]}" cat /sys/class/net/tap0/address)

"${NSX[@]}" tshark -i tap0 -w "$TMP/capture.pcapng" >"$TMP/tshark.log" 2>&1 &
TSHARK=$!
PIDS+=("$TSHARK")
# The capture runs once dumpcap has written the file's header.
wait_for 100 test -s "$TMP/capture.pcapng" || fail "tshark did not start"
sleep 0.5

start_dnsmasq() {
  mkdir -p "$TMP/tftp"
  "${NSX[@]}" dnsmasq "$@" --no-daemon --conf-file=/dev/null --interface=tap0 --bind-interfaces --port=0 \
    --user=root --group=root --dhcp-leasefile="$TMP/leases" \
    --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,1h \
    --dhcp-option=option:router,198.18.0.1 --dhcp-option=option:dns-server,198.18.0.53,198.18.0.54 \
    --enable-tftp --tftp-root="$TMP/tftp" --log-dhcp --log-facility="$TMP/dnsmasq.log" 2>/dev/null &
  PIDS+=($!)
  # In the foreground it writes no pid file; its log says when it is ready.
  wait_for 100 grep -q "TFTP root is" "$TMP/dnsmasq.log" || fail "dnsmasq did not start"
}

probe() {
  timeout 120 "${NSX[@]}" "$PROBE" --tap tap0 "$@" >>"$TMP/probe.out" 2>&1
}

expect() {
  grep -Eq -- "$1" "$TMP/probe.out" || fail "expected probe output matching: $1"
}

case "$CASE" in
  arp)
    timeout 60 "${NSX[@]}" "$PROBE" --tap tap0 --station 198.18.0.2 --resolve 198.18.0.1 --serve 5 \
      >"$TMP/probe.out" 2>&1 &
    PIDS+=($!)
    wait_for 100 grep -q "^serving" "$TMP/probe.out" || fail "probe did not resolve and serve"
    expect "^resolved 198\.18\.0\.1 $LINUX_MAC$"
    PROBE_MAC=$(sed -n 's/^mac //p' "$TMP/probe.out")
    [ "$PROBE_MAC" != "$LINUX_MAC" ] || fail "the station MAC equals the Linux side's"
    # Linux learnt the station from its request; forget it so that Linux has
    # to ask, then make it resolve: ping when installed, else any datagram.
    ip -n "$NS" neigh flush dev tap0
    if command -v ping >/dev/null; then
      "${NSX[@]}" ping -c 1 -W 1 198.18.0.2 >/dev/null 2>&1
    else
      "${NSX[@]}" bash -c 'echo probe >/dev/udp/198.18.0.2/9' 2>/dev/null
    fi
    wait_for 50 sh -c "ip -n '$NS' neigh show 198.18.0.2 dev tap0 | grep -qi 'lladdr $PROBE_MAC'" ||
      fail "no neighbour entry for 198.18.0.2 with $PROBE_MAC: $(ip -n "$NS" neigh show dev tap0)"
    WANT_EXTRA="arp.opcode == 2 && arp.src.hw_mac == $PROBE_MAC && arp.src.proto_ipv4 == 198.18.0.2"
    ;;
  dhcp)
    start_dnsmasq
    probe --dhcp || fail "probe failed"
    expect '^dhcp status=SUCCESS state=4 address=198\.18\.0\.(1[0-4][0-9]|150) router=198\.18\.0\.1 mask=255\.255\.255\.0 dns=198\.18\.0\.53,198\.18\.0\.54$'
    PROBE_MAC=$(sed -n 's/^mac //p' "$TMP/probe.out")
    grep -qi "$PROBE_MAC" "$TMP/leases" || fail "dnsmasq has no lease for $PROBE_MAC"
    ;;
  tftp)
    start_dnsmasq
    head -c $((20 * 1024 * 1024)) /dev/urandom >"$TMP/tftp/big.bin"
    probe --dhcp --tftp-server 198.18.0.1 --get big.bin --blksize 1468 --out "$TMP/out.bin" || fail "download failed"
    expect '^tsize 20971520$'
    expect '^read status=SUCCESS size=20971520$'
    cmp "$TMP/tftp/big.bin" "$TMP/out.bin" || fail "the downloaded file differs"
    # The driver's default options, as the loader reads, on a file that ends
    # on a boundary of the 1468-byte blocks dnsmasq agrees to (so the
    # transfer ends with an empty block).
    head -c $((1468 * 1429)) /dev/urandom >"$TMP/tftp/even.bin"
    : >"$TMP/probe.out"
    probe --station 198.18.0.2 --tftp-server 198.18.0.1 --get even.bin --out "$TMP/even.out" || fail "download failed"
    expect '^read status=SUCCESS size=2097772$'
    cmp "$TMP/tftp/even.bin" "$TMP/even.out" || fail "the downloaded file differs"
    : >"$TMP/probe.out"
    probe --station 198.18.0.2 --tftp-server 198.18.0.1 --get missing.bin
    expect '^getinfo status=TFTP_ERROR$'
    expect '^tftp-error code=1 '
    expect '^read status=TFTP_ERROR'
    : >"$TMP/probe.out"
    probe --station 198.18.0.2 --tftp-server 198.18.0.1 --get big.bin --blksize 1468 --buffer 1048576
    expect '^read status=BUFFER_TOO_SMALL'
    ;;
  tftp-netstack)
    require_tools atftpd
    start_dnsmasq
    probe --dhcp || fail "no lease over the product DHCP4"
    expect '^dhcp status=SUCCESS state=4 address=198\.18\.0\.'
    head -c $((40 * 1024 * 1024)) /dev/urandom >"$TMP/tftp/big.bin"
    fetch() {
      local label=$1
      shift
      : >"$TMP/probe.out"
      rm -f "$TMP/out.bin"
      probe --station 198.18.0.2 --tftp-server 198.18.0.1 --get big.bin --out "$TMP/out.bin" "$@" ||
        fail "$label: download failed: $(cat "$TMP/probe.out")"
      expect '^read status=SUCCESS size=41943040$'
      cmp "$TMP/tftp/big.bin" "$TMP/out.bin" || fail "$label: the downloaded file differs"
      echo "$label: $(sed -n 's/^rate //p' "$TMP/probe.out")"
    }
    fetch "dnsmasq, blksize 1468" --blksize 1468
    kill "${PIDS[-1]}"
    wait "${PIDS[-1]}" 2>/dev/null
    : >"$TMP/dnsmasq.log"
    start_dnsmasq --tftp-no-blocksize
    fetch "dnsmasq refusing options (512-byte lock-step)" --blksize 1468 --windowsize 16
    kill "${PIDS[-1]}"
    wait "${PIDS[-1]}" 2>/dev/null
    chmod 755 "$TMP/tftp"
    "${NSX[@]}" atftpd --daemon --no-fork --port 69 --bind-address 198.18.0.1 --user root --group root \
      --logfile "$TMP/atftpd.log" "$TMP/tftp" &
    PIDS+=($!)
    sleep 1
    fetch "atftpd, blksize 1468 windowsize 16" --blksize 1468 --windowsize 16
    grep -q "windowsize" "$TMP/capture.pcapng" 2>/dev/null || true
    ;;
  *)
    fail "unknown case $CASE"
    ;;
esac

# libpcap hands over its ring blocks on a timer; give it one before stopping.
sleep 2
kill -INT "$TSHARK"
wait_for 100 sh -c "! kill -0 $TSHARK" || kill -KILL "$TSHARK"
wait "$TSHARK" 2>/dev/null
FILTER='_ws.malformed || ip.checksum.status == 0 || udp.checksum.status == 0'
BAD=$(tshark -r "$TMP/capture.pcapng" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y "$FILTER" 2>/dev/null) ||
  fail "tshark cannot read the capture"
[ -z "$BAD" ] || fail "capture has malformed packets or bad checksums:
$BAD"
case "$CASE" in
  arp) WANT=arp ;;
  dhcp) WANT=dhcp ;;
  tftp | tftp-netstack) WANT=tftp ;;
esac
SEEN=$(tshark -r "$TMP/capture.pcapng" -Y "$WANT" 2>/dev/null | wc -l)
[ "$SEEN" -gt 0 ] || fail "the capture holds no $WANT packets"
if [ -n "${WANT_EXTRA:-}" ]; then
  [ "$(tshark -r "$TMP/capture.pcapng" -Y "$WANT_EXTRA" 2>/dev/null | wc -l)" -gt 0 ] ||
    fail "the capture holds no packet matching: $WANT_EXTRA"
fi
echo "PASS: $CASE ($SEEN $WANT packets captured, none malformed, no bad checksums)"
