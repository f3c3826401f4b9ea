#!/usr/bin/env bash
# End to end at the program's real defaults: the window, with its start
# texts 192.168.0.111:65534, against controller-sim, each in a network
# namespace of its own joined by a veth pair:
#   controller: 192.168.0.111/24, controller-sim on 0.0.0.0:65534
#   PC:         192.168.0.2/24, the window and its listener on port 50000
# Neither namespace has a default route, so nothing can leave them. Each
# program is started only after a check, in the very process that then
# becomes it, that it is inside its namespace. Where namespaces cannot be
# made the test is skipped (exit 77); it never runs in the machine's own.
# Usage: e2e.sh CONTROLLER_SIM E2E_DRIVER
set -uo pipefail

sim=$1
driver=$2
prefix=qmsim-e2e

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"

# Namespaces of earlier runs that were killed before they could clean up.
for ns in $(ip netns list 2>/dev/null | grep -o "^$prefix-[0-9]*-[a-z]*"); do
    owner=${ns#"$prefix"-}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || ip netns del "$ns" 2>/dev/null
done

ctl="$prefix-$$-ctl"
pc="$prefix-$$-pc"
work=$(mktemp -d)
simpid=""

cleanup() {
    if [ -n "$simpid" ]; then
        kill "$simpid" 2>/dev/null
        wait "$simpid" 2>/dev/null
    fi
    ip netns del "$ctl" 2>/dev/null
    ip netns del "$pc" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$ctl" 2>"$work/err" || skip "cannot make a network namespace: $(cat "$work/err")"
ip netns add "$pc" 2>"$work/err" || skip "cannot make a network namespace: $(cat "$work/err")"
# Made inside the controller namespace with its far end put straight into
# the PC one: no interface of this test ever exists in the machine's own.
ip -n "$ctl" link add veth-ctl type veth peer name veth-pc netns "$pc" 2>"$work/err" \
    || skip "cannot make a veth pair: $(cat "$work/err")"

ip -n "$ctl" addr add 192.168.0.111/24 dev veth-ctl || fail "address of the controller"
ip -n "$pc" addr add 192.168.0.2/24 dev veth-pc || fail "address of the PC"
for link in "$ctl lo" "$ctl veth-ctl" "$pc lo" "$pc veth-pc"; do
    set -- $link
    ip -n "$1" link set "$2" up || fail "cannot bring up $2 in $1"
done

# Run as bash -c "$guard" guard NS COMMAND... inside NS: execs COMMAND
# once this very process has seen that it is in NS and that NS routes
# nothing but 192.168.0.0/24.
guard='
    ns=$1; shift
    here=$(ip netns identify)
    [ "$here" = "$ns" ] || { echo "not inside $ns but in \"$here\"" >&2; exit 90; }
    routes=$(ip -4 route show)
    case "$routes" in
        "192.168.0.0/24 dev "*) ;;
        *) echo "unexpected routes in $ns: $routes" >&2; exit 91 ;;
    esac
    [ "$(printf "%s\n" "$routes" | wc -l)" -eq 1 ] || { echo "unexpected routes in $ns: $routes" >&2; exit 91; }
    [ -z "$(ip route show default)" ] || { echo "$ns has a default route" >&2; exit 91; }
    exec "$@"'

# Every step execs the next, so $! is controller-sim itself.
ip netns exec "$ctl" bash -c "$guard" guard "$ctl" "$sim" --listen 0.0.0.0 --port 65534 \
    >"$work/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 100); do
    grep -q "listening on 0.0.0.0:65534" "$work/sim.log" && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
done
grep -q "listening on 0.0.0.0:65534" "$work/sim.log" || { cat "$work/sim.log"; fail "controller-sim did not start"; }

# The window's side checks once more, itself, where it is before it sends.
QT_QPA_PLATFORM=offscreen E2E_NETNS="$pc" E2E_OUTER_NETNS=$(stat -L -c %i /proc/self/ns/net) \
    ip netns exec "$pc" bash -c "$guard" guard "$pc" timeout 60 "$driver"
driver_rc=$?

kill -TERM "$simpid"
wait "$simpid"
sim_rc=$?
simpid=""
echo "--- controller-sim in $ctl:"
cat "$work/sim.log"

[ "$driver_rc" -eq 0 ] || fail "the window's side failed (exit $driver_rc)"
[ "$sim_rc" -eq 0 ] || fail "controller-sim exited with $sim_rc"
answered=$(grep -cE "  192\.168\.0\.2:[0-9]+  door opened, report sent to 192\.168\.0\.2:50000 \([0-9]+ bytes\)$" "$work/sim.log")
[ "$answered" -eq 2 ] || fail "controller-sim answered $answered door-open frames from 192.168.0.2, not 2"
grep -q "  stopped$" "$work/sim.log" || fail "controller-sim did not stop cleanly"
echo "PASSED"
