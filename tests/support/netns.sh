#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback, up:
# nothing it sends can leave the machine, and port 50000 is its own whatever
# else runs beside it. QMTAV_OWN_NETNS=1 tells the test that it is alone on
# that loopback. Where no namespace can be made, exits 77 (skipped).
set -euo pipefail
for how in "-n" "-rn"; do
  if unshare $how true 2>/dev/null; then
    exec unshare $how sh -c 'ip link set lo up && QMTAV_OWN_NETNS=1 exec "$@"' sh "$@"
  fi
done
echo "no network namespace can be made here; skipped"
exit 77
