#!/usr/bin/env bash
# Resident memory of the running agent with certificate sync on: idle, and at
# the peak of a cycle over 1,000 granted certificates (cert, chain and key
# each). Starts varnel-devserver on loopback with the grants, enrolls the
# agent into a temporary directory, lets the heartbeat switch sync on, waits
# for the first cycle, reads /proc/<pid>/status, then resets the peak
# (clear_refs), triggers the second cycle with SIGHUP and reads the peak again.
# The idle figure comes with its proportional set size (Pss) and private dirty
# memory from /proc/<pid>/smaps_rollup, the threads alive, and a breakdown per
# mapping from /proc/<pid>/smaps: the heap, each thread's stack, other
# anonymous memory (malloc arenas, large allocations), the executable's code,
# writable data and RELRO, each library (code and data summed).
#
#   bench/sync/measure_rss.sh <build dir> [certificates=1000]
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
COUNT=${2:-1000}
AGENT=${VARNEL_AGENT:-"$BUILD_DIR/src/main/varnel-agent"}  # VARNEL_AGENT: another build of the agent to compare
DEVSERVER="$BUILD_DIR/testing/devserver/varnel-devserver"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnel-rss.XXXXXX")
source "$(dirname "$0")/../../scripts/lib/background_processes.sh"

grants=()
for i in $(seq 0 $((COUNT - 1))); do grants+=(--grant "cert-$i.bench.example.test"); done
"$DEVSERVER" "$WORK/server" --token bench-token --enable-service certificate_sync "${grants[@]}" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 600); do [ -s "$WORK/server/server-url" ] && break; sleep 0.1; done
mkdir -p "$WORK/agent"
head -c 48 /dev/urandom | base64 -w0 >"$WORK/agent/secret"
chmod 600 "$WORK/agent/secret"
cat >"$WORK/agent/agent.conf" <<CONF
ServerUrl $(cat "$WORK/server/server-url")
EnrollmentToken bench-token
IdentityPath identity
CertificateStoragePath certs
IdentityInstallSecretPath $WORK/agent/secret
KeyCustody software_sealed
DefaultDownloadTypes cert, chain, privkey
CONF
SSL_CERT_FILE="$WORK/server/platform-ca.crt" VARNEL_AGENT_MACHINE_ID=0123456789abcdef0123456789abcdef \
  "$AGENT" --ConfigPath "$WORK/agent/agent.conf" >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!

wait_for_cycles() {
  for _ in $(seq 1200); do
    [ "$(grep -c 'sync: complete' "$WORK/agent.log" || true)" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "sync cycle $1 did not complete:" >&2
  tail -20 "$WORK/agent.log" >&2
  exit 1
}
# Per mapping group from smaps: Rss, Pss and private dirty kB. A thread's
# stack is the mapping that holds its stack pointer (from
# /proc/<pid>/task/<tid>/syscall; every idle thread waits in a system call).
breakdown() {
  local pid=$1 stacks="" task sp
  for task in /proc/"$pid"/task/*; do
    sp=$(awk '$1 != "running" && NF >= 9 { print $(NF - 1) }' "$task/syscall" 2>/dev/null || true)
    [ -n "$sp" ] && stacks="$stacks ${sp#0x}:$(tr ' ' '_' <"$task/comm")"
  done
  awk -v exe="$2" -v stacks="$stacks" '
    function pad(hex) { while (length(hex) < 16) hex = "0" hex; return hex }
    function stack_of(from, to,  i, part) {
      for (i in sp) if (sp[i] >= from && sp[i] < to) return "thread stack: " comm[i]
      return ""
    }
    function flush(  name) {
      if (perms == "") return
      name = stack_of(from, to)
      if (name != "") {}
      else if (path == exe) name = (perms ~ /x/) ? "executable code" : (perms ~ /w/) ? "executable data" : "executable read-only (RELRO, rodata)"
      else if (path == "[heap]") name = "heap (brk)"
      else if (path ~ /^\[/) name = path
      else if (path != "") { name = path; sub(/.*\//, "", name) }
      else name = "anonymous (malloc arenas, mmap)"
      rss[name] += r; pss[name] += p; dirty[name] += d
      if (!(name in seen)) { seen[name] = 1; order[n++] = name }
    }
    BEGIN {
      count = split(stacks, entries, " ")
      for (i = 1; i <= count; i++) { split(entries[i], part, ":"); sp[i] = pad(part[1]); comm[i] = part[2] " (" i ")" }
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      flush()
      split($1, range, "-"); from = pad(range[1]); to = pad(range[2])
      perms = $2; path = (NF >= 6) ? $6 : ""; r = p = d = 0
      next
    }
    $1 == "Rss:" { r = $2 } $1 == "Pss:" { p = $2 } $1 == "Private_Dirty:" { d = $2 }
    END {
      flush()
      printf "  %-44s %7s %7s %7s\n", "mapping", "Rss", "Pss", "PrivDty"
      for (i = 0; i < n; i++) if (rss[order[i]] > 0)
        printf "  %-44s %7d %7d %7d\n", order[i], rss[order[i]], pss[order[i]], dirty[order[i]]
    }' "/proc/$pid/smaps"
}
kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$AGENT_PID/status"; }

wait_for_cycles 1
first_peak=$(kb VmHWM)
sleep 2
idle=$(kb VmRSS)
idle_anon=$(kb RssAnon)
idle_file=$(kb RssFile)
rollup() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$AGENT_PID/smaps_rollup"; }
idle_pss=$(rollup Pss)
idle_private_dirty=$(rollup Private_Dirty)
idle_threads=$(kb Threads)
idle_mappings=$(breakdown "$AGENT_PID" "$AGENT")
echo 5 >"/proc/$AGENT_PID/clear_refs"  # resets VmHWM to the current RSS
kill -HUP "$AGENT_PID"
wait_for_cycles 2
second_peak=$(kb VmHWM)
sleep 2
second_idle=$(kb VmRSS)
second_idle_pss=$(rollup Pss)
second_idle_private_dirty=$(rollup Private_Dirty)
files=$(find "$WORK/agent/certs" -type f | wc -l)
echo "certificates: $COUNT, deployed files: $files"
echo "first cycle peak RSS:  $((first_peak / 1024)).$(((first_peak % 1024) * 10 / 1024)) MB ($first_peak kB)"
echo "idle RSS, sync on:     $((idle / 1024)).$(((idle % 1024) * 10 / 1024)) MB ($idle kB: anonymous $idle_anon kB, mapped files $idle_file kB)"
echo "idle Pss, sync on:     $idle_pss kB; private dirty $idle_private_dirty kB (goals: Pss 4096 kB, private dirty 2048 kB)"
echo "idle threads:          $idle_threads"
echo "idle mappings (kB):"
echo "$idle_mappings"
echo "second cycle peak RSS: $((second_peak / 1024)).$(((second_peak % 1024) * 10 / 1024)) MB ($second_peak kB)"
echo "idle after it:         RSS $second_idle kB, Pss $second_idle_pss kB, private dirty $second_idle_private_dirty kB"
