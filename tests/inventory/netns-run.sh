#!/bin/bash
# Runs a test program inside network namespaces of its own, so that its mDNS traffic never
# reaches the host's interfaces and its peers may listen on addresses that are not loopback
# (the update-server redirect tests):
#   orvt-<pid>-b  the program: b0 192.168.77.1/24, b1 192.168.78.1/24, lo
#   orvt-<pid>-p  the peers:   p0 192.168.77.2-.6/24, p1 192.168.78.2/24, lo (entered by the
#                 program's peer threads through ORV_MDNS_PEER_NETNS)
#   orvt-<pid>-n  nothing but 10.77.0.1/24 (ORV_MDNS_NOIF_NETNS)
# Every namespace is deleted on exit. Exit code 77 (skipped) without root, "ip" or namespaces.
# Usage: netns-run.sh <program> [arguments...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null; then
    echo "netns-run.sh: needs root and iproute2; skipped" >&2
    exit 77
fi

# Namespaces left by a run that was killed outright (no trap runs then).
for ns in $(ip netns list | awk '{print $1}' | grep -E '^orvt-[0-9]+-[bpn]$' || true); do
    pid=${ns#orvt-}
    pid=${pid%-*}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
done

B="orvt-$$-b"
P="orvt-$$-p"
N="orvt-$$-n"

cleanup() {
    for ns in "$B" "$P" "$N"; do
        ip netns del "$ns" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$B" "$P" "$N"; do
    if ! ip netns add "$ns"; then
        echo "netns-run.sh: network namespaces are not available here; skipped" >&2
        exit 77
    fi
    ip -n "$ns" link set lo up
done

# The pairs are made inside the namespaces: nothing is created on the host.
ip -n "$B" link add b0 type veth peer name p0 netns "$P"
ip -n "$B" link add b1 type veth peer name p1 netns "$P"
ip -n "$B" addr add 192.168.77.1/24 dev b0
ip -n "$B" addr add 192.168.78.1/24 dev b1
for a in 2 3 4 5 6; do
    ip -n "$P" addr add "192.168.77.$a/24" dev p0
done
ip -n "$P" addr add 192.168.78.2/24 dev p1
for l in b0 b1; do ip -n "$B" link set "$l" up; done
for l in p0 p1; do ip -n "$P" link set "$l" up; done

ip -n "$N" link add n0 type veth peer name n1
ip -n "$N" addr add 10.77.0.1/24 dev n0
ip -n "$N" link set n0 up
ip -n "$N" link set n1 up

export ORV_MDNS_PEER_NETNS="$P"
export ORV_MDNS_NOIF_NETNS="$N"
# Not exec: the trap must run after the program.
set +e
ip netns exec "$B" "$@"
rc=$?
exit $rc
