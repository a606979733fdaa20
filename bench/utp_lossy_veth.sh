#!/bin/sh
# 1 GiB over one encrypted stream of each UDP engine generation and over the
# encrypted TCP path, between two network namespaces joined by a veth pair
# whose both ends drop 1 % of the packets and delay each by 20 ms (tc netem).
# Needs root; where namespaces or netem are refused it says so and stops.
#
#   bench/utp_lossy_veth.sh [path of bench_utp_loopback_bench]
set -u
bin=${1:-build/bench/bench/bench_utp_loopback_bench}
a=vudi-bench-a
b=vudi-bench-b

cleanup() {
    ip netns del "$a" 2>/dev/null
    ip netns del "$b" 2>/dev/null
}
skip() {
    echo "skipped: $1" >&2
    cleanup
    exit 0
}
trap cleanup EXIT

[ -x "$bin" ] || { echo "no benchmark at $bin" >&2; exit 1; }
cleanup
ip netns add "$a" 2>/dev/null && ip netns add "$b" 2>/dev/null || skip "network namespaces refused"
ip link add vbench-a netns "$a" type veth peer name vbench-b netns "$b" || skip "veth refused"
ip -n "$a" addr add 10.77.0.1/24 dev vbench-a
ip -n "$b" addr add 10.77.0.2/24 dev vbench-b
for ns in "$a" "$b"; do
    ip -n "$ns" link set lo up
done
ip -n "$a" link set vbench-a up
ip -n "$b" link set vbench-b up
for pair in "$a vbench-a" "$b vbench-b"; do
    set -- $pair
    if ! why=$(ip netns exec "$1" tc qdisc add dev "$2" root netem loss 1% delay 20ms 2>&1); then
        skip "the kernel refuses netem: $why"
    fi
done

VUDI_BENCH_PEER_NETNS=$b VUDI_BENCH_PEER_ADDR=10.77.0.2 \
    ip netns exec "$a" "$bin" --benchmark_filter=GiB
