#!/usr/bin/env bash
# Fails when a source file breaks the project's layering:
#   - src/shared includes nothing from src/agent, src/tovrin or src/main;
#   - src/tovrin includes nothing from src/agent or src/main;
#   - src/agent includes nothing from src/main;
#   - production code (outside testing/ folders, bench/, fuzz/ and *_test.cc files)
#     includes no test code ("testing/..." or an area's testing/ folder);
#   - no project header includes Boost, Asio, Beast, OpenSSL or PKCS#11
#     headers; the exceptions are the internal headers listed in
#     implementation_headers (the owner of OpenSSL pointers, the transports'
#     Beast body type, close-on-exec connect and host-name lookup), which only
#     .cc files include.
# Prints one line per offending include ("path:line: reason") and exits 1.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

readonly implementation_headers=(
  src/shared/crypto/openssl_ptr_impl.h
  src/agent/http/bounded_string_body_impl.h
  src/agent/http/close_on_exec_connect_impl.h
  src/agent/http/lookup_thread_resolver_impl.h
)

is_implementation_header() {
  local header
  for header in "${implementation_headers[@]}"; do
    [[ $1 == "$header" || "src/$1" == "$header" ]] && return 0
  done
  return 1
}
status=0

report() {
  echo "$1: $2"
  status=1
}

# Every quoted or angled include of the tree, as "path:line:target".
includes() {
  grep -rnoE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$@" 2>/dev/null |
    sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]$/\1:\2:\3/'
}

while IFS=: read -r path line target; do
  where="$path:$line"
  case "$path" in
    src/shared/*)
      case "$target" in
        agent/* | tovrin/* | main/*) report "$where" "src/shared must not include $target" ;;
      esac ;;
    src/tovrin/*)
      case "$target" in
        agent/* | main/*) report "$where" "src/tovrin must not include $target" ;;
      esac ;;
    src/agent/*)
      case "$target" in
        main/*) report "$where" "src/agent must not include $target" ;;
      esac ;;
  esac

  test_code=false
  case "$path" in
    testing/* | */testing/* | bench/* | fuzz/* | *_test.cc) test_code=true ;;
  esac
  if [[ $test_code == false ]]; then
    case "$target" in
      testing/* | */testing/*) report "$where" "production code must not include the test helper $target" ;;
    esac
  fi

  if [[ $path == *.h ]] && ! is_implementation_header "$path"; then
    case "$target" in
      boost/* | asio.hpp | asio/* | openssl/* | pkcs11.h | p11-kit/*)
        report "$where" "a project header must not include $target (keep it in the .cc file)" ;;
    esac
  fi
  if [[ $path == *.h ]] && is_implementation_header "$target"; then
    report "$where" "only .cc files may include $target"
  fi
done < <(includes src testing bench fuzz)

if [[ $status -eq 0 ]]; then
  echo "layering: every include follows the rules"
fi
exit $status
