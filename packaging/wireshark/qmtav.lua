-- Wireshark dissector for the datagrams of qm-tav-r8 and its controllers:
-- the reports they send to the program (UDP port 50000 unless the
-- preference says otherwise), each a report in GBK text or a status
-- (first byte 0xC8), and the 36-byte door-open datagram the program sends,
-- found on any UDP port.
--
-- Install: copy this file to Wireshark's personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins on
-- Windows), or load it for one run: wireshark -X lua_script:qmtav.lua.
-- Filter with qmtav, qmtav.kind == "report", qmtav.text contains "张三".

local qmtav = Proto("qmtav", "QM-TAV-R8 controller datagrams")

-- What the window shows of a report: its first WindowBytes bytes, up to
-- the first zero byte.
local WindowBytes = 1024
local StatusMarker = 0xC8
local DefaultPort = 50000

-- The door-open datagram, byte for byte as the program sends it.
local DoorSync = string.rep("\x55", 16)
local DoorFill = string.rep("\xff", 10)
local DoorTail = "\x04\x00\x10\x00\x00\x03\x01\x01\x2c\x41"
local DoorOpen = DoorSync .. DoorFill .. DoorTail

local f = {
    kind = ProtoField.string("qmtav.kind", "Kind", base.ASCII, "report, status or door-open"),
    length = ProtoField.uint32("qmtav.length", "Length", base.DEC),
    text = ProtoField.string("qmtav.text", "Text", base.UNICODE, "The report as the window shows it (GBK)"),
    shown = ProtoField.uint32("qmtav.shown", "Bytes shown", base.DEC, nil, nil,
                              "How many of the report's bytes the window shows"),
    after_zero = ProtoField.bytes("qmtav.after_zero", "After the zero byte (not shown)"),
    past_window = ProtoField.bytes("qmtav.past_window", "Past the first 1024 bytes (not shown)"),
    status = ProtoField.bytes("qmtav.status", "Status bytes"),
    door_sync = ProtoField.bytes("qmtav.door.sync", "Sixteen 0x55"),
    door_fill = ProtoField.bytes("qmtav.door.fill", "Ten 0xFF"),
    door_tail = ProtoField.bytes("qmtav.door.tail", "Bytes 26-35"),
}
qmtav.fields = { f.kind, f.length, f.text, f.shown, f.after_zero, f.past_window, f.status,
                 f.door_sync, f.door_fill, f.door_tail }

local e = {
    cut_at_zero = ProtoExpert.new("qmtav.cut_at_zero", "The window shows the report up to its zero byte",
                                  expert.group.PROTOCOL, expert.severity.NOTE),
    cut_at_window = ProtoExpert.new("qmtav.cut_at_window", "The window shows only the report's first 1024 bytes",
                                    expert.group.PROTOCOL, expert.severity.NOTE),
}
qmtav.experts = { e.cut_at_zero, e.cut_at_window }

qmtav.prefs.port = Pref.uint("UDP port", DefaultPort, "The UDP port the program receives reports on")

local function hex(bytes)
    return (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function begin(tvb, pinfo, tree, kind)
    pinfo.cols.protocol = "QMTAV"
    local subtree = tree:add(qmtav, tvb(), "QM-TAV-R8 " .. kind)
    subtree:add(f.kind, kind)
    subtree:add(f.length, tvb:len())
    return subtree
end

local function door_open(tvb, pinfo, tree)
    local subtree = begin(tvb, pinfo, tree, "door-open")
    subtree:add(f.door_sync, tvb(0, 16))
    subtree:add(f.door_fill, tvb(16, 10))
    subtree:add(f.door_tail, tvb(26, 10))
    pinfo.cols.info = "Door-open"
end

local function status(tvb, pinfo, tree)
    local subtree = begin(tvb, pinfo, tree, "status")
    subtree:add(f.status, tvb())
    local shown = math.min(tvb:len(), 16)
    pinfo.cols.info = string.format("Status, %d bytes: %s%s", tvb:len(), hex(tvb:raw(0, shown)),
                                    shown < tvb:len() and "..." or "")
end

local text_field = Field.new("qmtav.text")

-- A report's text for the Info column: on one line, its first InfoBytes
-- bytes of UTF-8 (cut between characters), "..." where there is more.
local InfoBytes = 120
local function info_text(text)
    text = text:gsub("%c", " ")
    if #text <= InfoBytes then
        return text
    end
    local cut = InfoBytes
    while cut > 0 and text:byte(cut + 1) >= 0x80 and text:byte(cut + 1) < 0xC0 do
        cut = cut - 1
    end
    return text:sub(1, cut) .. "..."
end

local function report(tvb, pinfo, tree)
    local subtree = begin(tvb, pinfo, tree, "report")
    local window = math.min(tvb:len(), WindowBytes)
    local zero = window > 0 and tvb:raw(0, window):find("\0", 1, true)
    local shown = zero and zero - 1 or window
    local text = ""
    if shown > 0 then
        -- Added from the bytes with Wireshark's own GB18030 decoding, which
        -- takes the whole text (Tvb:string() with it ends Chinese early in
        -- Wireshark 4.0), and read back as decoded: the last one added, for
        -- a packet may hold another report (in an ICMP error) before it.
        subtree:add_packet_field(f.text, tvb(0, shown), ENC_GB18030)
        local texts = { text_field() }
        if #texts > 0 then
            text = texts[#texts].value
        end
    else
        subtree:add(f.text, "")
    end
    subtree:add(f.shown, shown)
    if zero then
        subtree:add(f.after_zero, tvb(shown)):add_proto_expert_info(e.cut_at_zero)
    elseif tvb:len() > WindowBytes then
        subtree:add(f.past_window, tvb(WindowBytes)):add_proto_expert_info(e.cut_at_window)
    end
    pinfo.cols.info = string.format("Report, %d bytes: %s", tvb:len(), info_text(text))
end

function qmtav.dissector(tvb, pinfo, tree)
    if tvb:len() == #DoorOpen and tvb:raw() == DoorOpen then
        door_open(tvb, pinfo, tree)
    elseif tvb:len() > 0 and tvb(0, 1):uint() == StatusMarker then
        status(tvb, pinfo, tree)
    else
        report(tvb, pinfo, tree)
    end
    return tvb:len()
end

-- The door-open datagram on any port: exactly its 36 bytes, nothing else.
local function door_open_heuristic(tvb, pinfo, tree)
    if tvb:len() ~= #DoorOpen or tvb:raw() ~= DoorOpen then
        return false
    end
    door_open(tvb, pinfo, tree)
    return true
end
qmtav:register_heuristic("udp", door_open_heuristic)

local udp_port = DissectorTable.get("udp.port")
udp_port:add_for_decode_as(qmtav)
local registered_port = qmtav.prefs.port
udp_port:add(registered_port, qmtav)

function qmtav.prefs_changed()
    if qmtav.prefs.port ~= registered_port then
        udp_port:remove(registered_port, qmtav)
        registered_port = qmtav.prefs.port
        udp_port:add(registered_port, qmtav)
    end
end
