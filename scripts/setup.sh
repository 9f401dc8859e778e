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
  libtpm2-pkcs11-1 libtpm2-pkcs11-tools opensc dbus libengine-pkcs11-openssl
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

# The OpenSSL 3 PKCS#11 provider is only in bookworm-backports. It comes from
# a private source list and package index of its own, so the system's
# sources stay as they are; the pin keeps every other backports package at
# the low priority apt gives that suite, so nothing else is upgraded.
if ! dpkg-query -W -f='${Status}' pkcs11-provider 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  apt_dir=$(mktemp -d)
  trap 'rm -rf "$apt_dir"' EXIT
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-backports main" \
    >"$apt_dir/backports.list"
  printf 'Package: *\nPin: release a=bookworm-backports\nPin-Priority: 100\n\nPackage: pkcs11-provider\nPin: release a=bookworm-backports\nPin-Priority: 500\n' \
    >"$apt_dir/backports.pref"
  apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/backports.list" -o "Dir::Etc::sourceparts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Etc::preferences=$apt_dir/backports.pref"
    -o "Dir::Etc::preferencesparts=$apt_dir/parts")
  echo "setup: installing pkcs11-provider from bookworm-backports"
  $SUDO apt-get "${apt_options[@]}" update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt_options[@]}" install -y -q --no-install-recommends \
    pkcs11-provider
fi

# nginx is only the peer of the sync benchmark (bench/sync), which starts it
# itself on loopback with a configuration of its own. The package would start
# the system's nginx on port 80: a policy-rc.d that refuses service starts is
# in place while it installs (an existing one is left alone). A failure here
# only leaves that benchmark without its peer.
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  policy_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null && $SUDO chmod 755 /usr/sbin/policy-rc.d &&
      policy_added=1
  fi
  echo "setup: installing nginx-light (the sync benchmark's peer)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nginx-light ||
    echo "setup: nginx-light could not be installed; only bench/sync needs it"
  [ "$policy_added" = 0 ] || $SUDO rm -f /usr/sbin/policy-rc.d
fi
