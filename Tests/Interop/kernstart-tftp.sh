#!/bin/bash
# The loader's TFTP row against real servers: kernstart-host on a TAP device
# inside a network namespace made (and removed) here, dnsmasq serving DHCP
# and TFTP on 198.18.0.1, and a small server with the quirks dnsmasq lacks
# (no option support, a tsize smaller than the file) on 198.18.0.3.
#   kernstart-tftp.sh PATH-TO-kernstart-host PATH-TO-tftp-quirks PATH-TO-arm64-kernel
set -u
HOST=${1:?kernstart-host}
QUIRKS_SERVER=${2:?tftp-quirks}
KERNEL=${3:?arm64 kernel (scripts/setup unpacks it)}
# Failure reports show the console's end with its backspaces made visible.
tail_tr() { tail -c 3000 | tr '\b' '~'; }
INTEROP_NAME=kst-tftp
INTEROP_LOGS="run.out run.err dnsmasq.log quirks.log"
INTEROP_LOG_FILTER='tail_tr'
. "$(dirname "$0")/interop-lib.sh"

NS="kst-tftp-$$"
NSX=(ip netns exec "$NS")
NET='MAC(02004B530001,0x1)'
DHCP='IPv4(198.18.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)'
STATIC='IPv4(198.18.0.1,UDP,Static,198.18.0.2,0.0.0.0,255.255.255.0)'
QUIRKS='IPv4(198.18.0.3,UDP,Static,198.18.0.2,0.0.0.0,255.255.255.0)'

require_tools ip dnsmasq dtc fdtget

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

mkdir -p "$TMP/tftp/notsize" "$TMP/tftp/small" "$TMP/quirks/notsize" "$TMP/quirks/small"
head -c 300000 /dev/urandom >"$TMP/tftp/Image"
head -c 100001 /dev/urandom >"$TMP/tftp/initrd"
[ -f "$KERNEL" ] || fail "no kernel at $KERNEL"
cp "$KERNEL" "$TMP/tftp/vmlinuz"
KERNEL_SIZE=$(stat -c %s "$TMP/tftp/vmlinuz")
[ "$KERNEL_SIZE" -gt $((16 * 1024 * 1024)) ] || fail "the kernel is not larger than 16 MiB"
printf '/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; model = "kernstart-tftp"; chosen { }; };\n' |
  dtc -I dts -O dtb -o "$TMP/tftp/fdt.dtb" - 2>/dev/null || fail "dtc failed"
cp "$TMP/tftp/Image" "$TMP/quirks/notsize/Image"
cp "$TMP/tftp/Image" "$TMP/quirks/small/Image"

"${NSX[@]}" dnsmasq --no-daemon --conf-file=/dev/null --interface=tap0 --bind-interfaces --port=0 \
  --user=root --group=root --dhcp-leasefile="$TMP/leases" \
  --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,1h --dhcp-option=option:router,198.18.0.1 \
  --enable-tftp --tftp-root="$TMP/tftp" --log-dhcp --log-facility="$TMP/dnsmasq.log" 2>/dev/null &
PIDS+=($!)
wait_for 100 grep -q "TFTP root is" "$TMP/dnsmasq.log" || fail "dnsmasq did not start"
# Added once dnsmasq has bound its sockets, the second address is the other
# server's alone.
"${NSX[@]}" ip addr add 198.18.0.3/24 dev tap0
"${NSX[@]}" "$QUIRKS_SERVER" 198.18.0.3 "$TMP/quirks" "$TMP/quirks.ready" >"$TMP/quirks.log" 2>&1 &
PIDS+=($!)
wait_for 100 test -e "$TMP/quirks.ready" || fail "the quirks server did not start"

# Runs kernstart-host in the namespace; the console text goes to stderr at a
# hand-over and to stdout after a failure, so console.txt gets both.
run() {
  timeout 120 "${NSX[@]}" "$HOST" --tap tap0 "$@" >"$TMP/run.out" 2>"$TMP/run.err"
  local status=$?
  cat "$TMP/run.out" "$TMP/run.err" >"$TMP/console.txt"
  return $status
}

console_has() {
  grep -Fq -- "$1" "$TMP/console.txt" || fail "the console lacks: $1"
}

BAR_EMPTY="[$(printf '%40s' '')]       0 Kb"
BAR_FULL="[$(printf '%39s' '' | tr ' ' '=')>]"

# DHCP: kernel, RAM disk and device tree, byte-exact, the RAM disk's range in
# the tree handed over.
run --dump-fdt "$TMP/handed.dtb" --dump-initrd "$TMP/initrd.out" --dump-kernel 300000:"$TMP/Image.out" -- \
  "$NET/$DHCP/\\Image" -f "$NET/$DHCP/\\initrd" -d "$NET/$DHCP/\\fdt.dtb" -c 'console=ttyAMA0' ||
  fail "the DHCP boot failed"
grep -q "^entry = " "$TMP/run.out" || fail "no hand-over"
cmp "$TMP/tftp/Image" "$TMP/Image.out" || fail "the kernel differs"
cmp "$TMP/tftp/initrd" "$TMP/initrd.out" || fail "the RAM disk differs"
START=$(fdtget -t x "$TMP/handed.dtb" /chosen linux,initrd-start | tr -d ' ')
END=$(fdtget -t x "$TMP/handed.dtb" /chosen linux,initrd-end | tr -d ' ')
[ $((0x$END - 0x$START)) = 100001 ] || fail "the tree's RAM disk range is $START..$END"
[ "$(fdtget "$TMP/handed.dtb" / model)" = kernstart-tftp ] || fail "the downloaded tree was not the one handed over"
console_has "Downloading the file <\\initrd> from the TFTP server"
console_has "$BAR_EMPTY"
console_has "$BAR_FULL"
grep -qi "02:00:4b:53:00:01" "$TMP/leases" || fail "dnsmasq has no lease for the station"

# Static address from the IPv4 node: no DHCP.


run --fdt "$TMP/tftp/fdt.dtb" --dump-kernel 300000:"$TMP/Image.out" -- "$NET/$STATIC/\\Image" ||
  fail "the static boot failed"
cmp "$TMP/tftp/Image" "$TMP/Image.out" || fail "the kernel differs (static)"
console_has "$BAR_FULL     292 Kb"

# A missing file.
run --fdt "$TMP/tftp/fdt.dtb" -- "$NET/$STATIC/\\missing" && fail "a missing kernel booted"
console_has "Failed to download the file - Error=TFTP Error"

# Debian's kernel, larger than the largest buffer guessed without a size:
# one read of the size the server reports, byte-exact.
run --fdt "$TMP/tftp/fdt.dtb" --dump-kernel "$KERNEL_SIZE:$TMP/vmlinuz.out" -- "$NET/$STATIC/\\vmlinuz" ||
  fail "the boot of a kernel over 16 MiB failed"
cmp "$TMP/tftp/vmlinuz" "$TMP/vmlinuz.out" || fail "the kernel over 16 MiB differs"
[ "$(grep -o 'Downloading the file <\\vmlinuz>' "$TMP/console.txt" | wc -l)" = 1 ] || fail "not one read"
grep -Fq "file larger than expected" "$TMP/console.txt" && fail "a reported size was refused"
console_has "$BAR_FULL"

# A server without option support: the counter.
run --fdt "$TMP/tftp/fdt.dtb" --dump-kernel 300000:"$TMP/Image.out" -- "$NET/$QUIRKS/\\notsize\\Image" ||
  fail "the boot from a server without tsize failed"
cmp "$TMP/tftp/Image" "$TMP/Image.out" || fail "the kernel differs (no tsize)"
console_has "    0 Kb"
console_has $'\b\b\b\b\b\b\b\b\b\b     50 Kb'
grep -Fq "$BAR_EMPTY" "$TMP/console.txt" && fail "a bar was drawn without a size"

# A size reported too small: the second read, into the largest buffer.
run --fdt "$TMP/tftp/fdt.dtb" --dump-kernel 300000:"$TMP/Image.out" -- "$NET/$QUIRKS/\\small\\Image" ||
  fail "the boot with a small tsize failed"
cmp "$TMP/tftp/Image" "$TMP/Image.out" || fail "the kernel differs (small tsize)"
console_has "Downloading failed, file larger than expected."
[ "$(grep -o 'Downloading the file <\\small\\Image>' "$TMP/console.txt" | wc -l)" = 2 ] || fail "not two reads"

echo "PASS: kernstart TFTP (DHCP, static, missing, over 16 MiB, no tsize, small tsize)"
