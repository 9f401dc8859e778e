# Sourced by scripts that run varnel-devserver and varnel-agent in the
# background: stops both (SIGTERM, then waits) and removes $WORK on exit.
# The caller sets WORK before sourcing and SERVER_PID / AGENT_PID as it starts
# the processes.
SERVER_PID=""
AGENT_PID=""
varnel_stop_background_processes() {
  [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap varnel_stop_background_processes EXIT
