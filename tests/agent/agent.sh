#!/usr/bin/env bash
# `qm-tav-r8 agent run` and `qm-tav-r8 agent call`, the real program against
# the test build of the controller library (scripted and traced through the
# environment: tests/support/qmtavdouble.h), builds that lack an entry, and
# our stand-in. Each case copies the program into a folder of its own with
# the library it needs beside it (or in ../lib/qm-tav-r8-sample), as an
# installation has it.
#   agent.sh PROGRAM DOUBLE LACKING_DIR STANDIN [EMULATOR...]
# With an emulator (Wine) the program is a Windows one: the cases that need
# signals or the Linux folder layout are left out there.
set -uo pipefail

program=$1 double=$2 lacking=$3 standin=$4
shift 4
emulator=("$@")
windows=0
[ ${#emulator[@]} -gt 0 ] && windows=1
export LC_ALL=C.UTF-8  # Wine hands the arguments on through the locale's code page
libname=$(basename "$double")
exe=$(basename "$program")

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# A path as the program names it: Wine shows the Linux file system as Z:.
native() { if [ $windows = 1 ]; then echo "Z:$1"; else echo "$1"; fi; }

# install FOLDER [LIBRARY [WHERE]]: the program in FOLDER/bin, LIBRARY beside
# it (WHERE=beside) or in FOLDER/lib/qm-tav-r8-sample (WHERE=private).
install() {
  local dir=$work/$1
  mkdir -p "$dir/bin"
  cp "$program" "$dir/bin/"
  if [ -n "${2:-}" ]; then
    local to=$dir/bin
    [ "${3:-beside}" = private ] && to=$dir/lib/qm-tav-r8-sample
    mkdir -p "$to"
    cp "$2" "$to/$libname"
  fi
}

# run FOLDER ARGS...: runs the program installed in FOLDER with the double's
# SCRIPT; stdout, stderr, the exit status and the trace land in FOLDER.
SCRIPT=""
run() {
  local dir=$work/$1
  shift
  rm -f "$dir/trace"
  QMTAV_DOUBLE_SCRIPT=$SCRIPT QMTAV_DOUBLE_TRACE=$(native "$dir/trace") \
    timeout 60 "${emulator[@]}" "$dir/bin/$exe" "$@" >"$dir/out" 2>"$dir/err"
  echo $? >"$dir/status"
  # Wine writes CR LF to a pipe where a program asks for it; compare lines.
  sed -i 's/\r$//' "$dir/out" "$dir/err"
}

status() { cat "$work/$1/status"; }
out() { cat "$work/$1/out"; }
err() { cat "$work/$1/err"; }
trace() { cat "$work/$1/trace" 2>/dev/null; }
# The texts of the output lines: "<date> <time>  library  <text>" each.
texts() {
  local line bad=0
  while IFS= read -r line; do
    if [[ $line =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\ \ library\ \ (.*)$ ]]; then
      echo "${BASH_REMATCH[1]}"
    else
      bad=1
      echo "NOT A TEXT LINE: $line"
    fi
  done <"$work/$1/out"
  return $bad
}

expect_eq() {  # what, actual, expected
  [ "$2" = "$3" ] || fail "$1:
--- actual
$2
--- expected
$3"
}

# A usage error or a failure: the status, nothing on stdout, one line on
# stderr beginning with the program's name and holding `part`.
expect_error() {  # folder, status, part
  expect_eq "status" "$(status "$1")" "$2"
  expect_eq "stdout" "$(out "$1")" ""
  local e
  e=$(err "$1")
  [ "$(wc -l <"$work/$1/err")" -eq 1 ] || fail "stderr is not one line: $e"
  [[ $e == "qm-tav-r8: "* && $e == *"$3"* ]] || fail "stderr: '$e' does not hold '$3'"
}

# The texts of threads <prefix><t>-<n> in the lines: each thread's whole, in
# order. Prints how many.
thread_texts() {  # prefix, threads, lines
  awk -v p="$1" -v n="$2" '
    index($0, p) == 1 {
      split(substr($0, length(p) + 1), a, "-")
      if (a[1] >= n || next_[a[1]] + 0 != a[2]) { print "out of order: " $0; exit 1 }
      next_[a[1]]++; count++
    }
    END { print count + 0 }' <<<"$3"
}

hex() { od -An -tx1 -v | tr -d ' \n'; }
record_hex() {  # the permission record for an address, in hex
  printf '65535|%s|\xD5\xC5\xC8\xFD|1234567890|2000-01-01 00:00:00|2030-01-01 23:59:59|255|65535|0|0' "$1" | hex
}

install double "$double"

# ---- agent call ----------------------------------------------------------
case=call-texts-before-answer
# 已接受 (accepted), GBK
SCRIPT='answer \xD2\xD1\xBD\xD3\xCA\xDC;threads 2 3;push p0;push p1'
run double agent call 0
expect_eq status "$(status double)" 0
lines=$(texts double) || fail "$lines"
expect_eq "thread texts" "$(thread_texts t 2 "$lines")" 6
expect_eq "last lines" "$(tail -n 3 <<<"$lines")" "p0
p1
已接受"
expect_eq "line count" "$(wc -l <<<"$lines")" 9
expect_eq trace "$(trace double)" 'setCallback set
call 0 "" -> #0
freeBuffer #0
setCallback null'

# Output to a full disk: said, and a failure (/dev/full is Linux's).
if [ -w /dev/full ] && [ ${#emulator[@]} -eq 0 ]; then
  case=call-output-to-a-full-disk
  SCRIPT='answer A'
  QMTAV_DOUBLE_SCRIPT=$SCRIPT timeout 60 "$work/double/bin/$exe" agent call 1 >/dev/full 2>"$work/double/err"
  expect_eq status "$?" 1
  expect_eq "message" "$(err double)" "qm-tav-r8: writing the output failed: No space left on device"
fi

case=call-chinese-text-as-gbk
SCRIPT='answer ok'
run double agent call 11 '张三 x'
expect_eq status "$(status double)" 0
expect_eq "texts" "$(texts double)" "ok"
expect_eq trace "$(sed -n 2p "$work/double/trace")" "call 11 \"$(printf '\xD5\xC5\xC8\xFD x' | hex)\" -> #0"

case=call-null-answer
SCRIPT='null'
run double agent call -- -5
expect_eq status "$(status double)" 0
expect_eq "texts" "$(texts double)" ""
expect_eq "line count" "$(wc -l <"$work/double/out")" 1
expect_eq trace "$(trace double)" 'setCallback set
call -5 "" -> null
freeBuffer null
setCallback null'

case=call-control-bytes-stay-one-line
SCRIPT='answer a\x0D\x0Ab;push \x09'
run double agent call 3
expect_eq "texts" "$(texts double)" '\x09
a\x0D\x0Ab'

case=call-text-gbk-lacks
SCRIPT=''
run double agent call 11 '😀'
expect_error double 2 "GBK"
expect_eq trace "$(trace double)" ""

for bad in "agent" "agent call" "agent call x1" "agent call 99999999999" "agent call 1 a b" "agent call 1 --bogus" \
           "agent run --seconds" "agent run --seconds x" "agent run --seconds -1" "agent run extra" "agent walk"; do
  case="usage: $bad"
  # shellcheck disable=SC2086
  run double $bad
  expect_error double 2 ""
  expect_eq trace "$(trace double)" ""
done

case=help
run double agent run --help
expect_eq status "$(status double)" 0
grep -q -- "--add-permission" "$work/double/out" || fail "no --add-permission in the help"
run double agent call --help
expect_eq status "$(status double)" 0
grep -q "CODE" "$work/double/out" || fail "no CODE in the help"

# ---- agent run -----------------------------------------------------------
case=run-texts-and-records
# The start pushes a text from the caller's thread and starts two threads
# of its own, which push while the records are sent.
SCRIPT='answer started;push early;after 2 5 bg;answer first;answer second;answer stopped;push stopping'
run double agent run --add-permission 127.0.0.1 --add-permission 10.0.0.1 --seconds 0.3
expect_eq status "$(status double)" 0
lines=$(texts double) || fail "$lines"
expect_eq "first line" "$(head -n 1 <<<"$lines")" "early"
expect_eq "thread texts" "$(thread_texts bg 2 "$lines")" 10
expect_eq "answers in order" "$(grep -v '^bg' <<<"$lines")" "early
started
first
second
stopping
stopped"
expect_eq trace "$(trace double)" "setCallback set
call 0 \"\" -> #0
freeBuffer #0
call 11 \"$(record_hex 127.0.0.1)\" -> #1
freeBuffer #1
call 11 \"$(record_hex 10.0.0.1)\" -> #2
freeBuffer #2
call 1 \"\" -> #3
freeBuffer #3
setCallback null"
[ "$(record_hex 192.168.0.111 | wc -c)" -eq 178 ] || fail "the default address's record is not 89 bytes"

# Refused before the library is called: a text the record cannot take, and
# one that is no controller's address.
shape="cannot contain '|', a line break or a NUL character"
address="not a dotted IPv4 address"
refused=('1|2' "$shape" '127.0.0.1|' "$shape" $'127.0.0.1\r' "$shape" $'127.0.0.1\n2' "$shape" '亅' "$shape"
         '10.0.0.300' "$address" '' "$address" '  10.0.0.1 ' "$address" '10.0.0' "$address"
         'controller-1' "$address" '010.0.0.1' "$address")
for ((i = 0; i < ${#refused[@]}; i += 2)); do
  bad=${refused[i]}
  case="refused: $(printf %q "$bad")"
  SCRIPT=''
  run double agent run --add-permission 127.0.0.1 --add-permission "$bad" --seconds 5
  expect_error double 2 "--add-permission"
  grep -qF "${refused[i + 1]}" "$work/double/err" || fail "reason: $(err double)"
  expect_eq trace "$(trace double)" ""
done

case=run-journal
SCRIPT='answer \xC6\xF4;push \xD6\xD0;answer stopped'
run double agent run --seconds 0.2 --journal "$(native "$work/journal.sqlite")"
expect_eq status "$(status double)" 0
expect_eq "texts" "$(texts double)" "中
启
stopped"
if command -v sqlite3 >/dev/null; then
  expect_eq "journal rows" "$(sqlite3 "$work/journal.sqlite" 'SELECT kind, peer, peer_port, hex(bytes) FROM entry ORDER BY id' 2>&1)" \
    "1||0|D6D0
1||0|C6F4
1||0|73746F70706564"
fi

case=run-journal-cannot-open
echo "not a journal" >"$work/notsqlite"
run double agent run --seconds 0.2 --journal "$(native "$work/notsqlite")"
expect_error double 1 "notsqlite"
expect_eq trace "$(trace double)" ""
expect_eq "untouched" "$(cat "$work/notsqlite")" "not a journal"

# ---- finding the library -------------------------------------------------
case=missing-library
install none
run none agent call 0
expect_error none 1 "the controller library $libname is missing"

for entry in call setCallback freeBuffer; do
  case="lacking $entry"
  install "lacking-$entry" "$lacking/lacking_$entry/$libname"
  run "lacking-$entry" agent run --seconds 0.1
  expect_error "lacking-$entry" 1 "lacks the entry $entry"
done

case=stand-in
install standin "$standin"
run standin agent run --add-permission 127.0.0.1 --seconds 1.6
expect_eq status "$(status standin)" 0
lines=$(texts standin) || fail "$lines"
for text in 控制器服务已启动 控制器服务：开始工作 "控制器服务：运行中，心跳 1" 控制器服务已停止; do
  grep -qxF "$text" <<<"$lines" || fail "no line '$text' in:
$lines"
done
expect_eq "last line" "$(tail -n 1 <<<"$lines")" 控制器服务已停止
run standin agent call 42
expect_eq "unknown command" "$(texts standin)" "未知命令：42"

if [ $windows = 0 ]; then
  case=private-folder
  install private "$double" private
  SCRIPT='answer from the private folder'
  run private agent call 1
  expect_eq "texts" "$(texts private)" "from the private folder"

  case=beside-first
  install both "$double"
  mkdir -p "$work/both/lib/qm-tav-r8-sample"
  cp "$lacking/lacking_call/$libname" "$work/both/lib/qm-tav-r8-sample/"
  SCRIPT='answer beside'
  run both agent call 1
  expect_eq "texts" "$(texts both)" "beside"

  for signal in TERM INT; do
    case="stopped by SIG$signal"
    SCRIPT='answer started;answer stopped'
    rm -f "$work/double/trace"
    QMTAV_DOUBLE_SCRIPT=$SCRIPT QMTAV_DOUBLE_TRACE=$work/double/trace \
      "$work/double/bin/$exe" agent run >"$work/double/out" 2>"$work/double/err" &
    pid=$!
    for _ in $(seq 1 500); do
      grep -q "started" "$work/double/out" && break
      sleep 0.02
    done
    kill -"$signal" "$pid"
    wait "$pid"
    echo $? >"$work/double/status"
    pid=""
    expect_eq status "$(status double)" 0
    expect_eq texts "$(texts double)" "started
stopped"
    expect_eq trace "$(tail -n 3 "$work/double/trace")" 'call 1 "" -> #1
freeBuffer #1
setCallback null'
  done
fi

if [ $failures -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo PASS
