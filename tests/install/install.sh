#!/usr/bin/env bash
# Installs the built project and starts the installed program, offscreen, to
# show that it finds libqmtav.so through its run path, not the build's copy.
# The library goes into a folder of the program's own, never straight into
# lib/, where it would clash with any other library of that name.
#   install.sh build BUILD_DIR    only the run paths of the build's own program,
#                                 simulator and library
#   install.sh prefix BUILD_DIR   cmake --install into a temporary prefix
#   install.sh deb BUILD_DIR      cpack a .deb, check it, and unpack it
set -uo pipefail

mode=$1
build=$2
work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; exit 1; }

private=lib/qm-tav-r8-sample

# started ROOT: the program under ROOT/bin starts with its libqmtav.so mapped
# and gets as far as loading its offscreen window system.
started() {
    local root=$1 lib
    lib=$(readlink -f "$root/$private/libqmtav.so")
    env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$root/bin/qm-tav-r8-sample" \
        >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        grep -q "libqoffscreen" "/proc/$pid/maps" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "libqoffscreen" "/proc/$pid/maps" 2>/dev/null \
        || { cat "$work/out"; fail "the installed program did not start"; }
    grep -q " $lib$" "/proc/$pid/maps" \
        || fail "the installed program did not load $lib: $(grep libqmtav "/proc/$pid/maps" | head -1)"
    kill "$pid"
    wait "$pid" 2>/dev/null
    pid=""
    echo "started $root/bin/qm-tav-r8-sample with $lib"
}

# Without the library beside it the program must not start at all, or the
# check above could pass on a copy found some other way.
needs_its_library() {
    local root=$1
    mv "$root/$private/libqmtav.so" "$work/libqmtav.so.away"
    env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$root/bin/qm-tav-r8-sample" >"$work/out" 2>&1
    local rc=$?
    mv "$work/libqmtav.so.away" "$root/$private/libqmtav.so"
    grep -q "libqmtav.so" "$work/out" && [ "$rc" -ne 0 ] \
        || fail "without $private/libqmtav.so the program gave $rc: $(cat "$work/out")"
}

# relative_run_path FILE [ENTRY]: every run path entry relative to the file,
# one of them ENTRY if given, and no empty one (an empty entry is the current
# directory): nothing points back into the build tree or at where the user
# happens to be.
relative_run_path() {
    local file=$1 needed=${2:-} runpath entry entries
    runpath=$(readelf -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]$/\2/p')
    [ -z "$needed" ] || [[ ":$runpath:" == *":$needed:"* ]] || fail "$file: run path [$runpath] lacks $needed"
    IFS=: read -ra entries <<<"$runpath"
    for entry in "${entries[@]}"; do
        [[ "$entry" == '$ORIGIN'* ]] || fail "$file: run path [$runpath] has the entry '$entry'"
    done
    [[ "$runpath" != *: ]] || fail "$file: run path [$runpath] ends in an empty entry"
}

check_tree() {
    local root=$1 f
    for f in bin/qm-tav-r8-sample bin/qm-tav-r8 bin/controller-sim $private/libqmtav.so \
             share/applications/qm-tav-r8-sample.desktop \
             share/bash-completion/completions/qm-tav-r8 share/man/man1/qm-tav-r8.1 \
             share/icons/hicolor/32x32/apps/qm-tav-r8-sample.png; do
        [ -f "$root/$f" ] || fail "$f is not installed"
    done
    # The dissector where Wireshark (tshark -G folders) loads Lua plugins
    # for every user, as it is in the source.
    local lua_dir=lib/$(gcc -print-multiarch)/wireshark/plugins
    if command -v tshark >/dev/null; then
        lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's#^Global Lua Plugins:[[:space:]]*/usr/##p')
        [ -n "$lua_dir" ] || fail "tshark -G folders names no global Lua plugins folder under /usr"
    else
        echo "no tshark here (scripts/deps.sh installs it): the dissector checked at $lua_dir"
    fi
    cmp -s "$root/$lua_dir/qmtav.lua" "$(dirname "$0")/../../packaging/wireshark/qmtav.lua" \
        || fail "the dissector is not installed as $lua_dir/qmtav.lua: $(find "$root" -name '*.lua')"
    [ -z "$(find "$root/lib" -maxdepth 1 -name 'libqmtav*')" ] \
        || fail "a libqmtav is installed straight into lib/: $(ls "$root/lib")"
    relative_run_path "$root/bin/qm-tav-r8-sample" '$ORIGIN/../'"$private"
    for f in bin/controller-sim bin/qm-tav-r8 $private/libqmtav.so; do
        relative_run_path "$root/$f"
    done
    [[ "$("$root/bin/qm-tav-r8" events --help)" == *"Usage: qm-tav-r8 events"* ]] \
        || fail "the installed qm-tav-r8 does not run"
    # The completion loads and completes the subcommands.
    [[ "$(bash -c 'complete() { :; }; source "$0"; _init_completion() { cur=li; words=(qm-tav-r8 li); cword=1; }
                   _qm_tav_r8; echo "${COMPREPLY[*]}"' "$root/share/bash-completion/completions/qm-tav-r8")" == listen ]] \
        || fail "the bash completion does not complete 'li' to listen"
    desktop-file-validate --no-hints "$root/share/applications/qm-tav-r8-sample.desktop" \
        || fail "the desktop entry is not valid"
    [[ "$("$root/bin/controller-sim" --help)" == *--report-port* ]] \
        || fail "the installed controller-sim does not run"
    needs_its_library "$root"
    started "$root"
}

case "$mode" in
build)
    # What ./run starts and the README's steps run, straight from the build.
    relative_run_path "$build/bin/qm-tav-r8-sample" '$ORIGIN'
    for f in controller-sim libqmtav.so; do
        relative_run_path "$build/bin/$f"
    done
    ;;
prefix)
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" \
        || { cat "$work/install.log"; fail "cmake --install"; }
    check_tree "$work/prefix"
    ;;
deb)
    cpack --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1 \
        || { cat "$work/cpack.log"; fail "cpack"; }
    deb=$(ls "$work"/pack/*.deb) || fail "cpack made no .deb"
    echo "built $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = qm-tav-r8-sample ] || fail "package name"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    [[ "$depends" == *libqt6widgets6* ]] || fail "the package does not depend on Qt Widgets"
    [[ "$depends" == *libsqlite3-0* ]] || fail "the package does not depend on SQLite (the journal)"
    [[ "$(dpkg-deb -f "$deb" Recommends)" == *bash-completion* ]] \
        || fail "the package does not recommend bash-completion (the completion's helpers)"
    dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack the .deb"
    check_tree "$work/root/usr"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo PASSED
