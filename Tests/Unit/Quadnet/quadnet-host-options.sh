#!/bin/bash
# quadnet-host's options: --help names every one; each mistake is named on
# standard error with status 2; --join works without --udp-echo, and on the
# default address waits until that address is set.
#   quadnet-host-options.sh PATH-TO-quadnet-host
set -u
HOSTPROG=${1:?quadnet-host}
TMP=$(mktemp -d /tmp/qhost-options.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
FAILED=0
fail() {
  echo "FAIL: $*"
  FAILED=1
}

"$HOSTPROG" --help >"$TMP/help" 2>&1 || fail "--help exits with $?"
for opt in --tap --wire --dhcp --static --gateway --dns --udp-echo --address --join --ipsec --setup --var-store --help; do
  grep -q -- "^  $opt " "$TMP/help" || fail "--help does not describe $opt"
done

# Arguments (after --wire memory unless they say otherwise), then the text
# the complaint must hold.
while IFS='|' read -r ARGS WANT; do
  # shellcheck disable=SC2086
  "$HOSTPROG" $ARGS >"$TMP/out" 2>"$TMP/err" </dev/null
  STATUS=$?
  [ "$STATUS" = 2 ] || fail "$ARGS: status $STATUS, not 2"
  head -n 1 "$TMP/err" | grep -qF -- "quadnet-host: $WANT" || fail "$ARGS: first line $(head -n 1 "$TMP/err"), not $WANT"
done <<'CASES'
--wire memory --bogus|unknown option --bogus
--wire memory --tap|--tap needs a value
--wire memory --static|--static needs a value
|no controller
--wire disk|--wire takes only memory, not disk
--tap t0 --wire memory|--tap and --wire memory exclude each other
--wire memory --static 198.18.0.2/33|bad --static 198.18.0.2/33
--wire memory --static 198.18.0.2|bad --static 198.18.0.2
--wire memory --static 198.18.0.2/024|bad --static 198.18.0.2/024
--wire memory --static 198.18.0.2/24 --gateway 198.18.0|bad --gateway 198.18.0
--wire memory --static 198.18.0.2/24 --dns 300.1.1.1|bad --dns 300.1.1.1
--wire memory --dhcp --static 198.18.0.2/24|--dhcp and --static exclude each other
--wire memory --dns 198.18.0.53|--dns needs --static
--wire memory --udp-echo 0|bad --udp-echo 0
--wire memory --udp-echo 65536|bad --udp-echo 65536
--wire memory --udp-echo 7x|bad --udp-echo 7x
--wire memory --udp-echo 7 --address 198.18.0.2|bad --address 198.18.0.2
--wire memory --udp-echo 7 --address 198.18.0.2/40|bad --address 198.18.0.2/40
--wire memory --gateway 198.18.0.1|--gateway needs --static or --address
--wire memory --join 198.18.0.9|bad --join 198.18.0.9
--wire memory --join 240.0.0.1|bad --join 240.0.0.1
--wire memory --ipsec drop|bad --ipsec drop
CASES

# Runs quadnet-host for a second and stops it as a user would.
run_briefly() {
  "$HOSTPROG" "$@" >"$TMP/out" 2>"$TMP/err" </dev/null &
  local pid=$!
  sleep 1
  kill -INT "$pid"
  wait "$pid"
}
run_briefly --wire memory --static 198.18.0.2/24 --join 239.1.1.1 || fail "--join without --udp-echo: status $?"
grep -qx "configured 198.18.0.2/24" "$TMP/out" && grep -qx "joined 239.1.1.1" "$TMP/out" ||
  fail "--join without --udp-echo: $(cat "$TMP/out" "$TMP/err")"
# Without a DHCP server the default address never comes: the join waits
# instead of failing.
run_briefly --wire memory --dhcp --udp-echo 7 --join 239.1.1.1 || fail "--join before the address: status $?"
grep -q "refused" "$TMP/err" && fail "--join before the address was refused: $(cat "$TMP/err")"
exit $FAILED
