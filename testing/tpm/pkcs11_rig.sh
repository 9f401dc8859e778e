#!/usr/bin/env bash
# Starts and stops the PKCS#11 test rigs in a directory of the caller's:
#
#   pkcs11_rig.sh tpm-start DIR   swtpm on a free loopback port, a private dbus
#                                 session bus and tpm2-abrmd on it; writes
#                                 DIR/rig.env (the variables tpm2-pkcs11 and
#                                 tpm2_ptool need) and pid files
#   pkcs11_rig.sh softhsm DIR PIN SOPIN LABEL
#                                 a SoftHSM2 token in DIR/tokens; writes
#                                 DIR/softhsm2.conf
#   pkcs11_rig.sh stop DIR        stops every daemon started for DIR
#
# Only loopback is used; every daemon is started with a pid file under DIR
# and stopped by its pid.
set -euo pipefail

cmd=${1:?command}
dir=${2:?directory}
mkdir -p "$dir"

stop_pid_file() {
  local file=$1
  [ -s "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

case "$cmd" in
  tpm-start)
    mkdir -p "$dir/tpmstate"
    started=""
    for _ in $(seq 20); do
      port=$(( (RANDOM % 20000) * 2 + 20000 ))
      if swtpm socket --tpm2 --server "type=tcp,port=$port,bindaddr=127.0.0.1" \
           --ctrl "type=tcp,port=$((port + 1)),bindaddr=127.0.0.1" --tpmstate "dir=$dir/tpmstate" \
           --flags not-need-init,startup-clear --pid "file=$dir/swtpm.pid" -d 2>"$dir/swtpm.err"; then
        started=$port
        break
      fi
    done
    [ -n "$started" ] || { echo "swtpm did not start" >&2; cat "$dir/swtpm.err" >&2; exit 1; }
    dbus-daemon --session --fork --address="unix:path=$dir/dbus.sock" --print-pid >"$dir/dbus.pid"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/dbus.sock"
    tpm2-abrmd --session --tcti="swtpm:host=127.0.0.1,port=$started" --allow-root >"$dir/abrmd.log" 2>&1 &
    echo $! >"$dir/abrmd.pid"
    export TPM2TOOLS_TCTI=tabrmd:bus_type=session
    for _ in $(seq 100); do
      tpm2_getcap properties-fixed >/dev/null 2>&1 && break
      sleep 0.05
    done
    tpm2_getcap properties-fixed >/dev/null 2>&1 || { echo "tpm2-abrmd did not come up" >&2; exit 1; }
    cat >"$dir/rig.env" <<ENV
DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/dbus.sock
TPM2_PKCS11_TCTI=tabrmd:bus_type=session
TPM2TOOLS_TCTI=tabrmd:bus_type=session
TPM2_PKCS11_LOG_LEVEL=0
ENV
    # A test process that dies without stopping its rig (a crash, a
    # sanitizer's abort) leaves no daemons behind: a watchdog stops them once
    # the process that started the rig is gone. Its output goes nowhere, so
    # whoever waits for this script's pipes is not held up by it.
    owner=$PPID
    script=$0
    ( while kill -0 "$owner" 2>/dev/null; do sleep 1; done
      [ -d "$dir" ] || exit 0
      rm -f "$dir/watchdog.pid"
      bash "$script" stop "$dir"
      rm -rf "$dir" ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
    ;;
  softhsm)
    pin=${3:?pin}
    so_pin=${4:?so pin}
    label=${5:?label}
    mkdir -p "$dir/tokens"
    printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" >"$dir/softhsm2.conf"
    SOFTHSM2_CONF="$dir/softhsm2.conf" softhsm2-util --init-token --free --label "$label" --pin "$pin" \
      --so-pin "$so_pin" >/dev/null
    echo "SOFTHSM2_CONF=$dir/softhsm2.conf" >"$dir/rig.env"
    ;;
  stop)
    stop_pid_file "$dir/watchdog.pid"
    stop_pid_file "$dir/abrmd.pid"
    stop_pid_file "$dir/dbus.pid"
    stop_pid_file "$dir/swtpm.pid"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
