#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback, up:
# nothing it sends can leave the machine, and port 50000 is its own whatever
# else runs beside it. QMTAV_OWN_NETNS=1 tells the test that it is alone on
# that loopback. Where no namespace can be made, exits 77 (skipped).
set -euo pipefail
# Root makes one straight away; a user without root through a user namespace
# of its own, where the kernel allows them (Debian's does by default).
why=""
for how in "-n" "-rn"; do
  if error=$(unshare $how true 2>&1); then
    exec unshare $how sh -c 'ip link set lo up && QMTAV_OWN_NETNS=1 exec "$@"' sh "$@"
  fi
  why="$why; unshare $how: ${error:-failed}"
done
echo "SKIPPED: a network namespace of its own needs root, or, without root, user namespaces" \
     "(sysctl kernel.unprivileged_userns_clone, user.max_user_namespaces)${why}"
exit 77
