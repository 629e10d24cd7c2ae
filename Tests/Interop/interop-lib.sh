# Sourced by the interop scripts: the root check, a scratch directory,
# background processes and network namespaces removed on exit, failure
# reports and bounded waits. The sourcing script sets, before sourcing:
#   INTEROP_NAME  a short name for the scratch directory
#   INTEROP_LOGS  files in $TMP whose tails a failure shows (optional)
# and may set INTEROP_LOG_FILTER to a command that each tail is piped through,
# and define interop_on_exit (more clean-up, run first) and interop_on_fail
# (more of the failure report, shown before the logs).

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the interop tests need root (network namespaces and TAP devices)"
  exit 77
fi

TMP=$(mktemp -d "/tmp/${INTEROP_NAME:?}.XXXXXX")
PIDS=()
NAMESPACES=()

interop_cleanup() {
  declare -F interop_on_exit >/dev/null && interop_on_exit
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$TMP"
}
trap interop_cleanup EXIT

fail() {
  echo "FAIL: $*"
  declare -F interop_on_fail >/dev/null && interop_on_fail
  for f in ${INTEROP_LOGS:-}; do
    [ -s "$TMP/$f" ] || continue
    echo "--- $f"
    if [ -n "${INTEROP_LOG_FILTER:-}" ]; then
      $INTEROP_LOG_FILTER <"$TMP/$f"
      echo
    else
      tail -n 40 "$TMP/$f"
    fi
  done
  exit 1
}

# Waits (bounded: TRIES tenths of a second) until a command succeeds.
wait_for() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
  done
}

# A network namespace with its loopback up, removed on exit.
make_namespace() {
  ip netns add "$1" || fail "cannot create namespace $1"
  NAMESPACES+=("$1")
  ip netns exec "$1" ip link set lo up
}

# make_tap NAMESPACE DEVICE [ADDRESS/PREFIX]: a TAP device there, up.
make_tap() {
  ip netns exec "$1" ip tuntap add dev "$2" mode tap || fail "cannot create $2"
  [ -n "${3:-}" ] && ip netns exec "$1" ip addr add "$3" dev "$2"
  ip netns exec "$1" ip link set "$2" up
}

# start_echo_station NAMESPACE STATION [OPTION...]: quadnet-host ($HOSTPROG)
# on the namespace's tap0 with a UDP echo child on port 7 at STATION/24,
# waited for until it is configured; its process id in HOST.
start_echo_station() {
  local ns=$1 station=$2
  shift 2
  ip netns exec "$ns" "$HOSTPROG" --tap tap0 --udp-echo 7 --address "$station/24" "$@" >"$TMP/host.out" 2>&1 &
  HOST=$!
  PIDS+=("$HOST")
  wait_for 100 grep -q "configured $station/24" "$TMP/host.out" || fail "quadnet-host was not configured"
}

# Resident memory of process PID in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
