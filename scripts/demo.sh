#!/usr/bin/env bash
# The agent's main job, end to end, on this machine and nowhere else:
#
#   1. installs what is needed and builds varnel-agent and varnel-devserver;
#   2. starts varnel-devserver on loopback with a one-time enrollment token,
#      the heartbeat answer that switches certificate sync on, and a few
#      granted certificates;
#   3. runs varnel-agent with an agent.conf in a temporary directory: it
#      enrolls with the token, the heartbeat switches sync on, and the sync
#      deploys the certificates;
#   4. shows the deployed files and stops both processes cleanly.
#
# Nothing outside the temporary directory is written; the machine's /etc and
# /var/lib are never used (machine id and install secret are given here).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target varnel-agent varnel-devserver
AGENT="$PWD/$BUILD_DIR/src/main/varnel-agent"
DEVSERVER="$PWD/$BUILD_DIR/testing/devserver/varnel-devserver"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnel-demo.XXXXXX")
source "$PWD/scripts/lib/background_processes.sh"

CERTIFICATES=(www.demo.test api.demo.test mail.demo.test)
TOKEN="demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

echo "== starting varnel-devserver (loopback) in $WORK/server"
grants=()
for name in "${CERTIFICATES[@]}"; do grants+=(--grant "$name"); done
"$DEVSERVER" "$WORK/server" --token "$TOKEN" --enable-service certificate_sync "${grants[@]}" \
  >"$WORK/devserver.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/server/server-url" ] && break; sleep 0.1; done
URL=$(cat "$WORK/server/server-url")
echo "   server: $URL"

echo "== agent.conf with a one-time enrollment token"
mkdir -p "$WORK/agent"
umask 077
head -c 48 /dev/urandom | base64 -w0 >"$WORK/agent/agent-identity.secret"
umask 022
cat >"$WORK/agent/agent.conf" <<EOF
ServerUrl $URL
EnrollmentToken $TOKEN
IdentityPath identity
CertificateStoragePath certs
IdentityInstallSecretPath $WORK/agent/agent-identity.secret
KeyCustody software_sealed
PostHookScript "echo certificates deployed"
EOF
sed 's/^EnrollmentToken .*/EnrollmentToken (one-time token)/' "$WORK/agent/agent.conf" | sed 's/^/   /'

echo "== running varnel-agent until the certificates are deployed"
# The enrollment trusts the dev server's platform CA; the machine id is made
# up for the demo so that /etc/machine-id is not needed.
SSL_CERT_FILE="$WORK/server/platform-ca.crt" \
  VARNEL_AGENT_MACHINE_ID="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  "$AGENT" --ConfigPath "$WORK/agent/agent.conf" >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!

deployed() {
  for name in "${CERTIFICATES[@]}"; do
    for file in fullchain.pem privkey.pem cert.pem; do
      [ -s "$WORK/agent/certs/$name/$file" ] || return 1
    done
  done
  grep -q "post-hook: completed" "$WORK/agent.log"
}
for _ in $(seq 900); do
  deployed && break
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! deployed; then
  echo "The certificates were not deployed. Agent output:" >&2
  cat "$WORK/agent.log" >&2
  exit 1
fi

echo "== agent output"
sed 's/^/   /' "$WORK/agent.log"

echo "== deployed files"
(cd "$WORK/agent/certs" && ls -l --time-style=+%Y-%m-%dT%H:%M:%S */ | sed 's/^/   /')
for name in "${CERTIFICATES[@]}"; do
  dir="$WORK/agent/certs/$name"
  subject=$(openssl x509 -in "$dir/cert.pem" -noout -subject)
  expires=$(openssl x509 -in "$dir/cert.pem" -noout -enddate)
  cert_key=$(openssl x509 -in "$dir/cert.pem" -noout -pubkey | openssl sha256)
  file_key=$(openssl pkey -in "$dir/privkey.pem" -pubout | openssl sha256)
  match=$([ "$cert_key" = "$file_key" ] && echo "key matches" || echo "KEY DOES NOT MATCH")
  echo "   $name: $subject, $expires, $match"
done

echo "== stopping the agent and the server"
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" && echo "   varnel-agent exited with 0"
AGENT_PID=""
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" && echo "   varnel-devserver exited with 0"
SERVER_PID=""
echo "== done"
