#!/usr/bin/env bash
# Runs a command with a CPU load beside it, to show that the tests hold on a
# busy machine:
#
#   scripts/cpu_load.sh [-f FACTOR] [-t SECONDS] -- COMMAND [ARG...]
#
# Starts FACTOR (default 2) busy processes per core, runs COMMAND, stops the
# busy processes and exits with COMMAND's status. The load only spins the
# CPU: no disk, no network, no memory to speak of. Each busy process also
# ends by itself after SECONDS (default 7200), so nothing outlives a killed
# run for long.
set -euo pipefail

factor=2
limit=7200
while (($#)); do
  case $1 in
    -f) factor=$2; shift 2 ;;
    -t) limit=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [-f FACTOR] [-t SECONDS] -- COMMAND [ARG...]" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "usage: $0 [-f FACTOR] [-t SECONDS] -- COMMAND [ARG...]" >&2; exit 2; }

count=$((factor * $(nproc)))
pids=()
stop_load() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap stop_load EXIT
for _ in $(seq "$count"); do
  timeout "$limit" sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "cpu_load: $count busy processes on $(nproc) cores beside: $*" >&2

status=0
"$@" || status=$?
exit $status
