#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: does nothing when everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libboost1.81-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev
  curl ca-certificates time procps
  traceroute iproute2
  # PKCS#11 and the TPM test rig: p11-kit's header, SoftHSM2, swtpm behind
  # tpm2-abrmd on a private dbus bus, tpm2-pkcs11 and its tpm2_ptool,
  # pkcs11-tool for the signing benchmark.
  libp11-kit-dev p11-kit softhsm2 swtpm swtpm-tools tpm2-tools tpm2-abrmd libtss2-tcti-tabrmd0
  libtpm2-pkcs11-1 libtpm2-pkcs11-tools opensc dbus
  # Sanitizer and fuzz builds: clang with libFuzzer and its sanitizer
  # runtimes, and the symbolizer for readable reports.
  clang libclang-rt-14-dev llvm-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
