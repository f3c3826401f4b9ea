#!/usr/bin/env bash
# Makes codepage/cp936table.cpp, the code page 936 table of the text helper,
# from ICU's windows-936 converter (Debian's libicu-dev): run it again only
# to take a newer ICU's table. The helper's tests hold the result against
# tests/core/cp936reference.inc, which scripts/cp936-reference.sh makes with
# ICU's uconv, a path of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh libicu-dev pkg-config
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -Wall -Wextra scripts/cp936-table.cpp -o "$work/cp936-table" $(pkg-config --cflags --libs icu-uc)
"$work/cp936-table" >"$work/cp936table.cpp"
mv "$work/cp936table.cpp" codepage/cp936table.cpp
echo "codepage/cp936table.cpp: $(wc -c <codepage/cp936table.cpp) bytes"
