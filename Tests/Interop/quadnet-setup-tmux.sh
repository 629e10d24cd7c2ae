#!/bin/bash
# The setup form of quadnet-host used as a person would, through a terminal:
# quadnet-host --setup runs in a tmux session of its own (on a TAP device in
# a network namespace made and removed here), keys go in with send-keys and
# the screen is read with capture-pane. The form must name the station's
# MAC, show the address fields only with DHCP off, refuse a bad address in a
# framed box, and apply and store a static configuration saved with "Save
# Changes and Exit": the echo child answers Linux on the new address, and a
# restart without options comes back with it.
#   quadnet-setup-tmux.sh PATH-TO-quadnet-host
set -u
HOSTPROG=${1:?quadnet-host}
INTEROP_NAME=qsetup
INTEROP_LOGS="host2.out echo.out"
. "$(dirname "$0")/interop-lib.sh"

NS="qsetup-$$"
TMUX_CMD=(tmux -L "qsetup-$$" -f /dev/null)
NSX=(ip netns exec "$NS")
STATION=198.18.0.77

interop_on_exit() { "${TMUX_CMD[@]}" kill-server 2>/dev/null; }

screen() { "${TMUX_CMD[@]}" capture-pane -p -t setup 2>/dev/null; }

interop_on_fail() {
  echo "--- screen"
  screen
}

screen_has() { screen | grep -Eq -- "$1"; }
# Waits (bounded) for the screen to show a pattern.
expect_screen() { wait_for 100 screen_has "$1" || fail "${2:-the screen does not show: $1}"; }
# Waits for the screen to hold a line where the prompt has this value.
expect_field() { expect_screen "^  $1 +\[$2\]" "the form does not show $1 as [$2]"; }
keys() {
  "${TMUX_CMD[@]}" send-keys -t setup "$@"
  sleep 0.2
}
# Opens the selected string field, replaces its text and confirms it.
type_field() {
  keys Enter
  for ((i = 0; i < 24; i++)); do keys BSpace; done
  keys -l "$1"
  keys Enter
}

require_tools ip tmux python3

make_namespace "$NS"
make_tap "$NS" tap0 198.18.0.1/24

"${TMUX_CMD[@]}" new-session -d -s setup -x 100 -y 30 \
  "ip netns exec $NS $HOSTPROG --tap tap0 --setup --var-store $TMP/vars --udp-echo 7; echo exit=\$?; sleep 600" ||
  fail "cannot start tmux"

expect_screen "^ +IPv4 Network Configuration *$" "no form titled IPv4 Network Configuration"
MAC=$(screen | sed -n 's/.*(MAC:\([0-9A-F]\{12\}\)).*/\1/p' | head -n 1)
[ -n "$MAC" ] || fail "the form's help names no MAC"
expect_field Configured " "
keys Enter
expect_field Configured X
expect_field "Enable DHCP" " "
# DHCP on hides the address fields; off shows them again.
keys Down
keys Enter
expect_field "Enable DHCP" X
! screen_has "Local IP Address" || fail "the address fields show with DHCP on"
keys Enter
expect_field "Enable DHCP" " "
expect_field "Local IP Address" ""
screen_has "Local NetMask" && screen_has "Local Gateway" && screen_has "Local DNS Servers" ||
  fail "the address fields do not show with DHCP off"

keys Down
type_field 300.1.2.3
expect_screen "│ Invalid IP address! │" "no framed Invalid IP address! message"
screen | grep -B1 -A1 "Invalid IP address!" | grep -q "┌─*┐" || fail "the message has no frame above it"
screen | grep -A1 "Invalid IP address!" | grep -q "└─*┘" || fail "the message has no frame below it"
keys Enter
expect_field "Local IP Address" ""
! screen_has "Invalid IP address!" || fail "the message stays after a key"

type_field $STATION
expect_field "Local IP Address" "$STATION"
keys Down
type_field 255.255.255.0
keys Down
type_field 198.18.0.1
keys Down
type_field "198.18.0.53 198.18.0.54"
expect_field "Local NetMask" "255.255.255.0"
expect_field "Local Gateway" "198.18.0.1"
expect_field "Local DNS Servers" "198.18.0.53 198.18.0.54"
keys Down
expect_screen "^  Save Changes and Exit"
keys Enter
expect_screen "^configured $STATION/24$" "the saved address was not applied"
expect_screen "^router 198\.18\.0\.1$"
expect_screen "^dns 198\.18\.0\.53 198\.18\.0\.54$"

cat >"$TMP/echo.py" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
data = os.urandom(256)
for attempt in range(10):
    s.sendto(data, (sys.argv[1], 7))
    try:
        back, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    if back != data:
        sys.exit("the echo differs")
    print(f"echo from {sys.argv[1]} ok")
    sys.exit(0)
sys.exit(f"no echo from {sys.argv[1]}")
PY
"${NSX[@]}" timeout 30 python3 "$TMP/echo.py" $STATION >>"$TMP/echo.out" 2>&1 || fail "no echo on $STATION"
NEIGH=$(ip -n "$NS" neigh show $STATION dev tap0 | sed -n 's/.*lladdr \([0-9a-f:]*\).*/\1/p' | tr -d : | tr a-f A-F)
[ "$NEIGH" = "$MAC" ] || fail "the form names MAC $MAC, the station answers from $NEIGH"

keys C-c
expect_screen "^exit=0$" "quadnet-host did not exit cleanly on SIGINT"

# The store holds the variable named by the MAC with the address and mask
# side by side, and a run without options comes back with them.
python3 - "$TMP/vars" "$MAC" <<'PY' || fail "the variable store does not hold the saved configuration"
import sys
data = open(sys.argv[1], "rb").read()
name = sys.argv[2].encode("utf-16-le")
manual = bytes([198, 18, 0, 77, 255, 255, 255, 0])
sys.exit(0 if name in data and manual in data[data.index(name):] else 1)
PY
"${NSX[@]}" "$HOSTPROG" --tap tap0 --var-store "$TMP/vars" --udp-echo 7 >"$TMP/host2.out" 2>&1 &
HOST=$!
PIDS+=("$HOST")
wait_for 100 grep -q "^configured $STATION/24$" "$TMP/host2.out" || fail "the saved configuration did not come back"
"${NSX[@]}" timeout 30 python3 "$TMP/echo.py" $STATION >>"$TMP/echo.out" 2>&1 || fail "no echo on $STATION after a restart"
kill -INT "$HOST"
wait "$HOST" || fail "quadnet-host exited with status $?"
echo "PASS: setup form (MAC $MAC, static $STATION saved, applied and stored)"
