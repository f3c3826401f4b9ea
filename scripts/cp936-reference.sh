#!/usr/bin/env bash
# Makes tests/core/cp936reference.inc, what the text helper's code page 936
# must give, from ICU's uconv (Debian's icu-devtools) decoding and encoding
# whole texts, a path of its own: the helper's table
# (codepage/cp936table.cpp, scripts/cp936-table.sh) is made from ICU's
# converter one code at a time through its C interface, so the test that
# holds the helper against this file holds the table, and the code that
# reads it, against ICU itself, not against a copy of the table.
#
#   DECODE_LEAD(lead, hash)   a lead byte followed by each of the 256 bytes in
#                             turn (lead 00 lead 01 ... lead FF), decoded:
#                             the FNV-1a 64-bit hash of its UTF-8
#   DECODE_TEXT(gbk, utf8)    single bytes, pairs with no trail byte, a lead
#                             byte at the end
#   ENCODE_TEXT(utf8, gbk)    the texts the window sends; '?' for a character
#                             GBK lacks
#   ENCODE_BLOCK(high, hash)  the 256 characters high*256 .. high*256+255 of
#                             the Basic Multilingual Plane (no surrogates), in
#                             order, encoded with those GBK lacks left out:
#                             the FNV-1a 64-bit hash of the bytes
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh icu-devtools python3
out=tests/core/cp936reference.inc
python3 - "$out" <<'EOF'
import subprocess, sys

def uconv(data, *args):
    return subprocess.run(["uconv", *args], input=data, check=True, capture_output=True).stdout

def decode(gbk):
    return uconv(gbk, "-f", "windows-936", "-t", "UTF-8", "--from-callback", "substitute")

def encode(utf8, callback):
    return uconv(utf8, "-f", "UTF-8", "-t", "windows-936", "--no-fallback", "--to-callback", callback)

def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h

def literal(data):
    text, after_hex = "", False
    for b in data:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            if after_hex and c in "0123456789abcdefABCDEF":
                text += '" "'
            text += c
            after_hex = False
        else:
            text += "\\x%02X" % b
            after_hex = True
    return '"' + text + '"'

lines = ["// Made by scripts/cp936-reference.sh with ICU's uconv; do not edit."]
for lead in range(0x81, 0xFF):
    data = b"".join(bytes([lead, t]) for t in range(256))
    lines.append("DECODE_LEAD(0x%02X, 0x%016XULL)" % (lead, fnv(decode(data))))

texts = [bytes([b]) for b in (0x00, 0x41, 0x7F, 0x80, 0xFF)]
texts += [bytes(range(0x80)), b"\x80\xFF\x80"]
# No trail byte after the lead byte: each byte that is none, from both ends
# of the lead bytes.
texts += [bytes([lead, t]) for lead in (0x81, 0xFE) for t in (0x00, 0x0A, 0x20, 0x30, 0x3F, 0x7F, 0xFF)]
texts += [b"\x81\x81\x40", b"\xA1\x40\xFE\x50\xAA\xA1", b"\xD5\xC5\x81\x7F\xC8\xFD"]
# A lead byte at the end.
texts += [b"\x81", b"\xFE", b"ab\xD5", b"\xD5\xC5\xD5", b"\xD5\xC5\xC8"]
for gbk in texts:
    lines.append("DECODE_TEXT(%s, %s)" % (literal(gbk), literal(decode(gbk))))

window = [
    "综合门禁控制器qm-tav-r8范例-QUORBA", "远程开门", "目标IP地址：", "目标端口号：", "发送字符数：",
    "接收到的数据：", "开始监听上报", "发送开门指令", "启动代理", "停止代理", "清除日志", "添加权限",
    "张三", "门已打开，时间：2024-01-01 08:00:00", "控制器服务：开始工作", "192.168.0.111",
    "€", "\uF8F5", "·—‘’“”…、。《》【】", "1😀2", "é ñ ß Ω",
]
for text in window:
    utf8 = text.encode()
    lines.append("ENCODE_TEXT(%s, %s)" % (literal(utf8), literal(encode(utf8, "substitute"))))

for high in range(0x100):
    if 0xD8 <= high <= 0xDF:
        continue
    utf8 = "".join(chr(high * 256 + low) for low in range(256)).encode()
    lines.append("ENCODE_BLOCK(0x%02X, 0x%016XULL)" % (high, fnv(encode(utf8, "skip"))))

with open(sys.argv[1], "w") as f:
    f.write("\n".join(lines) + "\n")
EOF
echo "$out: $(wc -l <"$out") lines"
