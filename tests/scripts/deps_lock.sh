#!/usr/bin/env bash
# scripts/deps.sh while another install holds the package manager's locks,
# run against stand-ins for sudo, dpkg-query and apt-get (nothing of the
# system's packages is read, run or locked, and no root is needed):
# apt-get update, which no option makes wait for its lock, is tried again
# while the lock is held, within the bound; apt-get install gets the bound as
# its own lock wait; past the bound, or on any other failure, deps.sh stops
# with the reason. Usage: deps_lock.sh DEPS_SH
#
# Against the real locks, by hand, as root, with a package that is missing:
#   python3 -c 'import fcntl,sys,time; f=open(sys.argv[1],"w"); fcntl.lockf(f,fcntl.LOCK_EX); time.sleep(20)' \
#     /var/lib/apt/lists/lock &          # or /var/lib/dpkg/lock-frontend
#   scripts/deps.sh PACKAGE              # waits, then installs it
#   QMTAV_APT_WAIT=5 scripts/deps.sh PACKAGE   # while it is held: gives up after 5 s
set -uo pipefail

deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

bin=$work/bin
mkdir "$bin"
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"  # nothing is installed
# apt-get: `update` finds its lock held as long as $work/update-held counts
# down to 0 ("always": for ever), and fails for another reason where
# $work/update-broken exists; `install` finds the dpkg lock held, after its
# own wait, where $work/install-held exists. Every call is logged.
cat >"$bin/apt-get" <<EOF
#!/bin/bash
work=$work
EOF
cat >>"$bin/apt-get" <<'EOF'
echo "$*" >>"$work/calls"
case " $* " in
  *" update "*)
    held=$(cat "$work/update-held")
    if [ "$held" = always ] || [ "$held" -gt 0 ]; then
      [ "$held" = always ] || echo $((held - 1)) >"$work/update-held"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    if [ -e "$work/update-broken" ]; then
      echo "E: The repository 'http://deb.example bookworm Release' does not have a Release file." >&2
      exit 100
    fi ;;
  *" install "*)
    if [ -e "$work/install-held" ]; then
      echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)"
      echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?"
      exit 100
    fi ;;
esac
exit 0
EOF
chmod +x "$bin"/*

# case NAME UPDATE_HELD WAIT BROKEN INSTALL_HELD EXIT UPDATES INSTALLS TEXT...
#   deps.sh run with QMTAV_APT_WAIT=WAIT and one second between tries must
#   end with EXIT after UPDATES calls of apt-get update ("N+": N or more)
#   and INSTALLS of apt-get install, its output holding every TEXT.
failures=0
case_() {
  local name=$1 held=$2 wait=$3 broken=$4 install_held=$5 rc=$6 updates=$7 installs=$8
  shift 8
  rm -f "$work/calls" "$work/update-broken" "$work/install-held"
  echo "$held" >"$work/update-held"
  [ "$broken" = yes ] && touch "$work/update-broken"
  [ "$install_held" = yes ] && touch "$work/install-held"
  local start=$SECONDS out got
  out=$(PATH="$bin:$PATH" QMTAV_APT_WAIT=$wait QMTAV_APT_RETRY=1 timeout 30 bash "$deps" no-such-package 2>&1)
  got=$?
  local problems=()
  [ "$got" -eq "$rc" ] || problems+=("exit $got, not $rc")
  local calls
  calls=$(grep -c '^update' "$work/calls" 2>/dev/null)
  case $updates in
    *+) [ "$calls" -ge "${updates%+}" ] || problems+=("apt-get update called $calls times, not $updates") ;;
    *) [ "$calls" -eq "$updates" ] || problems+=("apt-get update called $calls times, not $updates") ;;
  esac
  [ "$(grep -c '^install' "$work/calls" 2>/dev/null)" -eq "$installs" ] || problems+=("apt-get install not called $installs times")
  if [ "$installs" -gt 0 ] && ! grep -q "^install .*-o DPkg::Lock::Timeout=$wait .*no-such-package" "$work/calls"; then
    problems+=("apt-get install not given the lock wait of $wait s")
  fi
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || problems+=("no \"$text\" in the output")
  done
  if [ ${#problems[@]} -gt 0 ]; then
    echo "FAIL $name (after $((SECONDS - start)) s):"
    printf '  %s\n' "${problems[@]}"
    echo "  output:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "PASS $name ($((SECONDS - start)) s)"
  fi
}

told="Another package install holds the lock: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)"
waiting="Waiting for it to finish, at most"
gave_up="still holds the lock after"
case_ free                     0      30 no  no  0 1 1 "Installing: "
case_ lists-held-then-freed    2      30 no  no  0 3 1 "$told" "$waiting 30 s..."
case_ lists-held-past-the-wait always 3  no  no  1 2+ 0 "$told" "$waiting 3 s..." "apt-get update was not done"
case_ no-wait                  always 0  no  no  1 1 0 "$gave_up" "apt-get update was not done"
case_ update-fails-otherwise   0      30 yes no  1 1 0 "does not have a Release file" "deps.sh: apt-get update failed."
case_ dpkg-lock-past-the-wait  0      7  no  yes 1 1 1 "Unable to acquire the dpkg frontend lock" "$gave_up 7 s; the install was not done"

[ "$failures" -eq 0 ] || fail "$failures case(s)"
echo "all cases passed"
