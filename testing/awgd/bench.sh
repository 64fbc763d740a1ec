#!/usr/bin/env bash
# Throughput of awgd through two network namespaces, measured with iperf3 in both
# directions. Not a test: numbers depend on the machine and its load.
#   testing/awgd/bench.sh [path/to/awgd] [peer: wireguard-go|awgd] [seconds]
# Needs root, iproute2, iperf3, wg and (for the default peer) wireguard-go.
set -euo pipefail
AWGD=${1:-build/release/testing/awgd/awgd}
PEER=${2:-wireguard-go}
SECS=${3:-10}
T=$$
A=awgbench-a$T B=awgbench-b$T IA=awgba$T IB=awgbb$T
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$A"
ip netns add "$B"
ip link add va$T netns "$A" type veth peer name vb$T netns "$B"
ip -n "$A" addr add 172.31.250.1/24 dev va$T
ip -n "$B" addr add 172.31.250.2/24 dev vb$T
for n in "$A" "$B"; do ip -n "$n" link set lo up; done
ip -n "$A" link set va$T up
ip -n "$B" link set vb$T up
(umask 077; wg genkey >"$work/a.key"; wg genkey >"$work/b.key")
ip netns exec "$A" "$AWGD" "$IA" >/dev/null 2>&1 &
pids+=($!)
if [[ $PEER == awgd ]]; then
  ip netns exec "$B" "$AWGD" "$IB" >/dev/null 2>&1 &
else
  ip netns exec "$B" env WG_PROCESS_FOREGROUND=1 wireguard-go "$IB" >/dev/null 2>&1 &
fi
pids+=($!)
for i in $(seq 50); do
  [[ -S /var/run/wireguard/$IA.sock && -S /var/run/wireguard/$IB.sock ]] && break
  sleep 0.1
done
ip netns exec "$A" wg set "$IA" private-key "$work/a.key" listen-port 51820 \
  peer "$(wg pubkey <"$work/b.key")" allowed-ips 10.250.0.2/32 endpoint 172.31.250.2:51821
ip netns exec "$B" wg set "$IB" private-key "$work/b.key" listen-port 51821 \
  peer "$(wg pubkey <"$work/a.key")" allowed-ips 10.250.0.1/32 endpoint 172.31.250.1:51820
ip -n "$A" addr add 10.250.0.1/24 dev "$IA"
ip -n "$A" link set "$IA" up
ip -n "$B" addr add 10.250.0.2/24 dev "$IB"
ip -n "$B" link set "$IB" up
ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.250.0.2 >/dev/null
for dir in "awgd sends" "awgd receives"; do
  ip netns exec "$B" iperf3 -s -1 -D
  sleep 0.3
  flag=()
  [[ $dir == "awgd receives" ]] && flag=(-R)
  rate=$(ip netns exec "$A" iperf3 -c 10.250.0.2 -t "$SECS" "${flag[@]}" | awk '/receiver/ {print $(NF-2), $(NF-1)}')
  echo "$dir (peer $PEER): $rate"
done
