#!/usr/bin/env bash
# The services' units as an install puts them: each checked by systemd's own
# tools against a staged install (no systemd needs to run), and hardened to
# an exposure of at most 2.0; both run as the one user, on the one state
# folder, never restarted after a settings error (exit 2).
#   units.sh BUILD_DIR
# Skipped (77) where systemd-analyze is not installed (scripts/deps.sh
# installs systemd), or the build has neither the bridge nor the web face.
set -uo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze (scripts/deps.sh installs systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
unit_dir=/usr/lib/systemd/system
units=$(cd "$root$unit_dir" 2>/dev/null && ls qm-tav-r8-*.service)
[ -n "$units" ] || { echo "skipped: this build installs no service (no bridge, no web face)"; exit 77; }
# systemd's own units (the targets a service is ordered after), from this
# machine, so that the staged root is a whole system to systemd-analyze.
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -d "$dir" ] && [ ! -L "$dir" ]; then
    mkdir -p "$root$dir" && cp -a "$dir/." "$root$dir/"
  fi
done

for unit in $units; do
  file=$root$unit_dir/$unit
  said=$(systemd-analyze verify --root="$root" --man=no "$unit_dir/$unit" 2>&1)
  [ $? -eq 0 ] && [ -z "$said" ] || fail "$unit: systemd-analyze verify says: $said"
  exposure=$(systemd-analyze security --offline=yes --threshold=20 --root="$root" "$unit" 2>&1)
  [ $? -eq 0 ] || fail "$unit: exposure above 2.0: $(tail -1 <<<"$exposure")"
  echo "$unit: $(tail -1 <<<"$exposure" | sed 's/^→ //')"
  for line in "RestartPreventExitStatus=2" "User=qm-tav-r8" "DynamicUser=yes" "StateDirectory=qm-tav-r8"; do
    grep -qx "$line" "$file" || fail "$unit has no $line"
  done
done
# The web page on the bridge's journal, its users file as a credential.
web=$root$unit_dir/qm-tav-r8-web.service
if [ -f "$web" ]; then
  exec_start=$(sed -n 's/^ExecStart=//p' "$web")
  for word in "--no-listen" "--journal /var/lib/qm-tav-r8/journal.sqlite" "--users %d/users"; do
    [[ "$exec_start" == *"$word"* ]] || fail "qm-tav-r8-web: ExecStart lacks $word"
  done
  grep -qx "LoadCredential=users:/etc/qm-tav-r8/web-users" "$web" || fail "qm-tav-r8-web: no users credential"
fi
[ $failures -eq 0 ] && echo "PASS: $(echo $units)"
exit $((failures > 0))
