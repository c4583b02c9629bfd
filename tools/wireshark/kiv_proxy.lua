-- Decodes the captures of `kiv_proxy capture`: one record per unit that
-- crossed the payment terminal's serial line (frame, control pair, packet,
-- acknowledgement) or per line event, the tunnel message a unit carries and,
-- for the cashier's messages, the HTTP inside.
--
-- The captures use link type USER0, which this script claims: installed in
-- Wireshark's global Lua plug-in folder (the kiv-proxy package does that) or
-- loaded with `-X lua_script:kiv_proxy.lua`, it needs no configuration.

local kiv = Proto("kiv_proxy", "kiv_proxy payment terminal line")

local bxor = (bit32 and bit32.bxor) or bit.bxor
local band = (bit32 and bit32.band) or bit.band

-- Record kinds: the first byte of every record.
local KIND_FRAME, KIND_CONTROL, KIND_PACKET, KIND_ACK, KIND_EVENT = 0x01, 0x02, 0x03, 0x04, 0x10
local kind_names = {
    [KIND_FRAME] = "frame",
    [KIND_CONTROL] = "control pair",
    [KIND_PACKET] = "packet",
    [KIND_ACK] = "acknowledgement",
    [KIND_EVENT] = "line event",
}

-- The direction bits of the record's flags.
local DIR_EVENT, DIR_IN, DIR_OUT = 0, 1, 2
local direction_names = {
    [DIR_EVENT] = "line event",
    [DIR_IN] = "inbound (terminal to service)",
    [DIR_OUT] = "outbound (service to terminal)",
}

local CONTROL_PREFIX, ACCEPTED, REFUSED, PACKET_MARKER, ACK_MARKER = 0xFE, 0x06, 0x15, 0xFD, 0xFC
local control_names = {
    [ACCEPTED] = "accepted",
    [REFUSED] = "refused",
    [PACKET_MARKER] = "packet marker",
    [ACK_MARKER] = "acknowledgement marker",
}

-- Tunnel message types; the service drops any other code.
local T_SEND_DATA, T_CONNECTION_CONTROL, T_EVENT_DATA, T_SEND_DATA_CONTROL = 1, 2, 3, 7
local T_SEND_DATA_RESULT, T_CONNECTION_RESULT, T_EVENT_ACCESS = 17, 34, 53
local type_names = {
    [T_SEND_DATA] = "send data",
    [T_CONNECTION_CONTROL] = "connection control",
    [T_EVENT_DATA] = "cashier data",
    [6] = "reserved (6)",
    [T_SEND_DATA_CONTROL] = "send data with packet number",
    [T_SEND_DATA_RESULT] = "send data result",
    [T_CONNECTION_RESULT] = "connection result",
    [52] = "reserved (52)",
    [T_EVENT_ACCESS] = "keep-alive",
}
local TUNNEL_HEADER = 12

local TAG_SERIAL, TAG_STATUS, TAG_BUFFER, TAG_NEW_CONNECTION = 0xC1, 0xC3, 0xC4, 0xF2
local TAG_ADDRESS, TAG_PORT, TAG_TIMEOUT = 0x81, 0x82, 0x83
local tag_names = {
    [TAG_SERIAL] = "serial number",
    [TAG_STATUS] = "connection status",
    [TAG_BUFFER] = "buffer size",
    [TAG_NEW_CONNECTION] = "new connection",
    [TAG_ADDRESS] = "address",
    [TAG_PORT] = "port",
    [TAG_TIMEOUT] = "time-out (s)",
}
local status_names = { [0] = "connected", [-3] = "closed" }
-- Nested constructed objects deeper than this are shown as plain values, as
-- the service reads them.
local MAX_TLV_DEPTH = 16

local f = kiv.fields
f.kind = ProtoField.uint8("kiv_proxy.kind", "Record kind", base.HEX, kind_names)
f.direction = ProtoField.uint8("kiv_proxy.direction", "Direction", base.DEC, direction_names)
f.event = ProtoField.string("kiv_proxy.event", "Line event")

f.frame_length = ProtoField.uint16("kiv_proxy.frame.length", "Length (body and check)", base.DEC)
f.frame_body = ProtoField.bytes("kiv_proxy.frame.body", "Body")
f.frame_check = ProtoField.uint16("kiv_proxy.frame.check", "Check", base.HEX)
f.frame_check_calculated = ProtoField.uint16("kiv_proxy.frame.check_calculated", "Calculated check", base.HEX)
f.frame_check_ok = ProtoField.bool("kiv_proxy.frame.check_ok", "Check right")

f.control_code = ProtoField.uint8("kiv_proxy.control.code", "Control code", base.HEX, control_names)

f.packet_length = ProtoField.uint16("kiv_proxy.packet.length", "Length (id, payload and check)", base.DEC)
f.packet_id = ProtoField.uint64("kiv_proxy.packet.id", "Packet id", base.HEX)
f.packet_payload = ProtoField.bytes("kiv_proxy.packet.payload", "Payload")
f.packet_check = ProtoField.uint16("kiv_proxy.packet.check", "Check", base.HEX)
f.packet_check_calculated = ProtoField.uint16("kiv_proxy.packet.check_calculated", "Calculated check", base.HEX)
f.packet_check_ok = ProtoField.bool("kiv_proxy.packet.check_ok", "Check right")
f.ack_packet_in = ProtoField.framenum("kiv_proxy.ack.packet_in", "Acknowledges the packet in", base.NONE, frametype.ACK)
f.control_answers = ProtoField.framenum("kiv_proxy.control.answers", "Answers the frame in", base.NONE,
    frametype.RESPONSE)

f.tunnel_size = ProtoField.uint16("kiv_proxy.tunnel.size", "Size (after this field)", base.DEC)
f.tunnel_type = ProtoField.uint16("kiv_proxy.tunnel.type", "Message type", base.DEC, type_names)
f.tunnel_conn_id = ProtoField.uint64("kiv_proxy.tunnel.conn_id", "Connection id", base.DEC)
f.tunnel_data = ProtoField.bytes("kiv_proxy.tunnel.data", "Data")
f.tunnel_packet_number = ProtoField.uint32("kiv_proxy.tunnel.packet_number", "Packet number", base.DEC)
f.tunnel_result = ProtoField.uint64("kiv_proxy.tunnel.result", "Result (0 sent)", base.DEC)
f.tunnel_text = ProtoField.string("kiv_proxy.tunnel.text", "Text")
f.http_joined_in = ProtoField.framenum("kiv_proxy.http.joined_in", "Part of the HTTP message joined in", base.NONE)
f.http_parts = ProtoField.string("kiv_proxy.http.parts", "HTTP message joined from the units in")

f.tlv_tag = ProtoField.uint32("kiv_proxy.tlv.tag", "Tag", base.HEX, tag_names)
f.tlv_length = ProtoField.uint32("kiv_proxy.tlv.length", "Length", base.DEC)
f.tlv_value = ProtoField.bytes("kiv_proxy.tlv.value", "Value")
f.tlv_serial = ProtoField.string("kiv_proxy.tlv.serial_number", "Serial number")
f.tlv_status = ProtoField.int32("kiv_proxy.tlv.status", "Connection status", base.DEC, status_names)
f.tlv_buffer_size = ProtoField.uint32("kiv_proxy.tlv.buffer_size", "Buffer size", base.DEC)
f.tlv_address = ProtoField.string("kiv_proxy.tlv.address", "Address")
f.tlv_port = ProtoField.string("kiv_proxy.tlv.port", "Port")
f.tlv_timeout = ProtoField.string("kiv_proxy.tlv.timeout", "Time-out (s)")

local e = {
    check = ProtoExpert.new("kiv_proxy.check.wrong", "Wrong check", expert.group.CHECKSUM, expert.severity.ERROR),
    refused = ProtoExpert.new("kiv_proxy.refused", "Refused", expert.group.RESPONSE_CODE, expert.severity.WARN),
    dropped = ProtoExpert.new("kiv_proxy.dropped", "The capture fell behind", expert.group.SEQUENCE,
        expert.severity.WARN),
    resent = ProtoExpert.new("kiv_proxy.resent", "Sent again", expert.group.SEQUENCE, expert.severity.NOTE),
    malformed = ProtoExpert.new("kiv_proxy.malformed", "Malformed", expert.group.MALFORMED, expert.severity.ERROR),
    unknown = ProtoExpert.new("kiv_proxy.unknown_type", "Unknown message type", expert.group.UNDECODED,
        expert.severity.WARN),
}
kiv.experts = { e.check, e.refused, e.dropped, e.resent, e.malformed, e.unknown }

local http = Dissector.get("http")
local json = Dissector.get("json")

-- Filled on the first pass, read on every pass:
-- packet ids seen (hex text to frame number), for the acknowledgements;
local packet_frames = {}
-- the last frame each way (by direction), and for a control pair the frame it answers;
local last_frame, answered = {}, {}
-- cashier HTTP messages that span units: being joined (by direction and
-- connection), joined (by the frame of their last unit), and each part's last unit.
local http_pending, http_joined, http_part_of = {}, {}, {}
function kiv.init()
    packet_frames = {}
    last_frame, answered = {}, {}
    http_pending, http_joined, http_part_of = {}, {}, {}
end

-- Past this size a message is handed to HTTP as joined so far.
local MAX_HTTP_JOINED = 1024 * 1024

-- XOR of the complete 16-bit words of the first `length` bytes after `offset`,
-- over the bytes the line's check covers: the words below length - 2, so the
-- last data bytes stay uncovered (see serial/WireFormat.h).
local function covered_check(tvb, offset, length)
    if length <= 2 then
        return 0
    end
    local covered = length - 2
    covered = covered + covered % 2
    local bytes = tvb:bytes(offset, covered)
    local even, odd = 0, 0
    for i = 0, covered - 2, 2 do
        even = bxor(even, bytes:get_index(i))
        odd = bxor(odd, bytes:get_index(i + 1))
    end
    return even * 256 + odd
end

-- The frame layer turns the record's direction flags into the point-to-point
-- direction, with or without a tree (a field extractor needs one).
local P2P_SENT, P2P_RECEIVED = 0, 1
local function direction_of(pinfo)
    if pinfo.p2p_dir == P2P_RECEIVED then
        return DIR_IN
    elseif pinfo.p2p_dir == P2P_SENT then
        return DIR_OUT
    end
    return DIR_EVENT
end

local function add_check(tree, tvb, offset, calculated, fields)
    local received = tvb(offset, 2):uint()
    local item = tree:add(fields.check, tvb(offset, 2))
    local ok = calculated == received
    tree:add(fields.ok, tvb(offset, 2), ok and 1 or 0):set_generated()
    if not ok then
        tree:add(fields.calculated, tvb(offset, 2), calculated):set_generated()
        item:add_proto_expert_info(e.check,
            string.format("Wrong check: 0x%04X received, 0x%04X calculated", received, calculated))
    end
    return ok
end

-- Marks what does not fit; the info column says so once.
local function malformed(pinfo, tree, text)
    tree:add_proto_expert_info(e.malformed, text)
    if not tostring(pinfo.cols.info):find("[malformed]", 1, true) then
        pinfo.cols.info:append(" [malformed]")
    end
end

-- The text up to its first zero byte, as the service reads such texts.
local function text_before_zero(range)
    return (range:string(ENC_UTF_8):match("^[^%z]*"))
end

-- Whether `data` holds a whole HTTP message: the header, then the body its
-- Content-Length or chunked encoding says (no body without either).
local function http_whole(data)
    local head_end = data:find("\r\n\r\n", 1, true)
    if not head_end then
        return false
    end
    local head = data:sub(1, head_end + 1):lower()
    local length = head:match("\ncontent%-length:%s*(%d+)")
    if length then
        return #data >= head_end + 3 + tonumber(length)
    end
    if head:find("\ntransfer%-encoding:[^\n]*chunked") then
        return #data >= head_end + 8 and data:sub(-5) == "0\r\n\r\n"
            and (#data == head_end + 8 or data:sub(-6, -6) == "\n")
    end
    return true
end

-- Hands a cashier message to HTTP: a message in one unit at once, one that
-- spans units joined on its last unit (the earlier ones point to it).
local function dissect_cashier_http(range, conn, direction, pinfo, item, top)
    local number = pinfo.number
    if not pinfo.visited then
        local key = direction .. ":" .. tostring(conn)
        local bytes = range:raw()
        local pending = http_pending[key]
        if pending then
            pending.data = pending.data .. bytes
            table.insert(pending.frames, number)
        elseif bytes:find("^%u+ [^\r\n]* HTTP/") or bytes:find("^HTTP/") then
            pending = { data = bytes, frames = { number } }
        end
        http_pending[key] = nil
        if pending then
            if http_whole(pending.data) or #pending.data > MAX_HTTP_JOINED then
                if #pending.frames > 1 then
                    http_joined[number] = pending
                    for _, part in ipairs(pending.frames) do
                        http_part_of[part] = number
                    end
                end
            else
                http_pending[key] = pending
                http_part_of[number] = 0
            end
        end
    end

    local joined = http_joined[number]
    local last = http_part_of[number]
    local tvb
    if joined then
        local parts = {}
        for _, part in ipairs(joined.frames) do
            table.insert(parts, tostring(part))
        end
        item:add(f.http_parts, table.concat(parts, ", ")):set_generated()
        tvb = ByteArray.new(joined.data, true):tvb("Joined HTTP message")
    elseif last == 0 and not pinfo.visited then
        -- Whether the rest follows is known on a later pass only.
        item:add(f.http_parts, "(not whole yet at this unit)"):set_generated()
        pinfo.cols.info:append(", HTTP message part")
        return
    elseif last and last ~= 0 then
        item:add(f.http_joined_in, last):set_generated()
        pinfo.cols.info:append(", HTTP message part")
        return
    else
        -- A message in one unit, or a part of one whose rest never came.
        tvb = range:tvb()
    end
    -- HTTP adds its request or status line after this text.
    pinfo.cols.info:append(", ")
    pinfo.cols.info:fence()
    http:call(tvb, pinfo, top)
end

local function add_text(tree, field, tvb, offset, length)
    if length > 0 then
        return tree:add_packet_field(field, tvb(offset, length), ENC_UTF_8)
    end
    return tree:add(field, "")
end

-- One BER-TLV data object list; returns nothing, marks what does not fit.
local function dissect_tlv(tvb, offset, length, pinfo, tree, depth)
    local stop = offset + length
    while offset < stop do
        local start = offset
        local first = tvb(offset, 1):uint()
        offset = offset + 1
        local tag = first
        if band(first, 0x1F) == 0x1F then
            local more = true
            local tag_bytes = 1
            while more do
                if offset >= stop or tag_bytes == 4 then
                    malformed(pinfo, tree, "Data object tag runs off the message")
                    return
                end
                local next_byte = tvb(offset, 1):uint()
                tag = tag * 256 + next_byte
                offset = offset + 1
                tag_bytes = tag_bytes + 1
                more = band(next_byte, 0x80) ~= 0
            end
        end
        if offset >= stop then
            malformed(pinfo, tree, "Data object without a length")
            return
        end
        local length_start = offset
        local value_length = tvb(offset, 1):uint()
        offset = offset + 1
        if value_length >= 0x80 then
            local count = band(value_length, 0x1F)
            if count > stop - offset or count > 4 then
                malformed(pinfo, tree, "Data object length runs off the message")
                return
            end
            value_length = count > 0 and tvb(offset, count):uint() or 0
            offset = offset + count
        end
        local declared = value_length
        if value_length > stop - offset then
            value_length = stop - offset
        end

        local name = tag_names[tag] or "unknown"
        local item = tree:add(tvb(start, offset - start + value_length),
            string.format("%s (%X)", name, tag))
        item:add(f.tlv_tag, tvb(start, length_start - start), tag)
        item:add(f.tlv_length, tvb(length_start, offset - length_start), declared)
        if declared > value_length then
            malformed(pinfo, item,
                string.format("Value of %d bytes cut to the %d the message holds", declared, value_length))
        end

        local constructed = band(first, 0x20) ~= 0
        if constructed and depth < MAX_TLV_DEPTH then
            dissect_tlv(tvb, offset, value_length, pinfo, item, depth + 1)
        elseif value_length > 0 then
            local value = tvb(offset, value_length)
            if tag == TAG_SERIAL then
                local serial = text_before_zero(value)
                item:add(f.tlv_serial, value, serial)
                item:append_text(": " .. serial)
            elseif tag == TAG_STATUS and value_length == 4 then
                item:add(f.tlv_status, value)
                item:append_text(": " .. (status_names[value:int()] or tostring(value:int())))
            elseif tag == TAG_BUFFER and value_length == 4 then
                item:add(f.tlv_buffer_size, value)
                item:append_text(": " .. value:uint())
            elseif tag == TAG_ADDRESS or tag == TAG_PORT or tag == TAG_TIMEOUT then
                local field = tag == TAG_ADDRESS and f.tlv_address or tag == TAG_PORT and f.tlv_port or f.tlv_timeout
                item:add_packet_field(field, value, ENC_UTF_8)
                item:append_text(": " .. value:string(ENC_UTF_8))
            else
                item:add(f.tlv_value, value)
            end
        else
            item:add(f.tlv_value, "")
        end
        offset = offset + value_length
    end
end

-- The tunnel message one frame body or packet payload holds.
local function dissect_tunnel(tvb, offset, length, pinfo, tree, top)
    local item = tree:add(tvb(offset, length), "Tunnel message")
    if length < 4 then
        malformed(pinfo, item, "Shorter than a tunnel message header")
        return
    end
    local size = tvb(offset, 2):uint()
    local mtype = tvb(offset + 2, 2):uint()
    item:add(f.tunnel_size, tvb(offset, 2))
    item:add(f.tunnel_type, tvb(offset + 2, 2))
    local type_name = type_names[mtype] or string.format("unknown type %d", mtype)
    item:append_text(": " .. type_name)
    pinfo.cols.info:append(", " .. type_name)
    if not type_names[mtype] then
        item:add_proto_expert_info(e.unknown, string.format("Message type %d: the service drops it", mtype))
    end
    if length < TUNNEL_HEADER then
        malformed(pinfo, item, "Shorter than a tunnel message header")
        return
    end
    local conn = tvb(offset + 4, 8):uint64()
    item:add(f.tunnel_conn_id, tvb(offset + 4, 8))
    item:append_text(", connection " .. tostring(conn))
    pinfo.cols.info:append(", connection " .. tostring(conn))

    local n = size - 10
    local available = length - TUNNEL_HEADER
    if size < 10 or n > available then
        malformed(pinfo, item,
            string.format("Size field says %d bytes, %d follow it", size, length - 2))
        n = math.max(0, math.min(n, available))
    elseif n < available then
        malformed(pinfo, item,
            string.format("Bytes after the message, ignored by the service: %d", available - n))
    end
    if n == 0 then
        return
    end
    local data = offset + TUNNEL_HEADER

    if mtype == T_CONNECTION_CONTROL or mtype == T_CONNECTION_RESULT then
        dissect_tlv(tvb, data, n, pinfo, item, 0)
    elseif mtype == T_SEND_DATA_CONTROL and n >= 4 then
        item:add(f.tunnel_packet_number, tvb(data, 4))
        if n > 4 then
            item:add(f.tunnel_data, tvb(data + 4, n - 4))
        end
    elseif mtype == T_SEND_DATA_RESULT and n <= 8 then
        item:add(f.tunnel_result, tvb(data, n))
    elseif mtype == T_EVENT_ACCESS then
        -- The terminal's JSON, or the service's description ending in a zero.
        item:add(f.tunnel_text, tvb(data, n), text_before_zero(tvb(data, n)))
        if tvb(data, 1):uint() == 0x7B and json then
            json:call(tvb(data, n):tvb(), pinfo, top)
        end
    else
        item:add(f.tunnel_data, tvb(data, n))
        if mtype == T_EVENT_DATA and http then
            -- The POS application's request or the terminal's answer.
            dissect_cashier_http(tvb(data, n), conn, direction_of(pinfo), pinfo, item, top)
        end
    end
end

-- What a frame and a packet share after their header: the body with the
-- tunnel message in it, the check word, and nothing after the unit.
local function dissect_body_and_check(tvb, pinfo, tree, top, u)
    if u.size > 0 then
        tree:add(u.body_field, tvb(u.body, u.size))
    end
    local ok = add_check(tree, tvb, u.check_at, u.calculated, u.fields)
    if u.size > 0 then
        dissect_tunnel(tvb, u.body, u.size, pinfo, tree, top)
    end
    if not ok then
        pinfo.cols.info:append(" [wrong check]")
    end
    if u.length > u.unit_end then
        malformed(pinfo, tree, string.format("Bytes after the %s: %d", u.what, u.length - u.unit_end))
    end
end

local function dissect_frame(tvb, pinfo, tree, top, direction)
    if not pinfo.visited then
        last_frame[direction] = pinfo.number
    end
    local length = tvb:len() - 1
    if length < 2 then
        malformed(pinfo, tree, "Frame without its length field")
        return
    end
    local l = tvb(1, 2):uint()
    tree:add(f.frame_length, tvb(1, 2))
    if l < 2 or length < 2 + l then
        malformed(pinfo, tree,
            string.format("Length field %d, %d bytes follow it", l, length - 2))
        if length > 2 then
            tree:add(f.frame_body, tvb(3, length - 2))
        end
        return
    end
    dissect_body_and_check(tvb, pinfo, tree, top, {
        body = 3, size = l - 2, check_at = 1 + l, calculated = covered_check(tvb, 1, l),
        body_field = f.frame_body, what = "frame", unit_end = 2 + l, length = length,
        fields = { check = f.frame_check, ok = f.frame_check_ok, calculated = f.frame_check_calculated },
    })
end

local function dissect_packet(tvb, pinfo, tree, top)
    local length = tvb:len() - 1
    if length < 4 or tvb(1, 1):uint() ~= CONTROL_PREFIX or tvb(2, 1):uint() ~= PACKET_MARKER then
        malformed(pinfo, tree, "A packet starts with FE FD and its length")
        return
    end
    local l = tvb(3, 2):uint()
    tree:add(f.packet_length, tvb(3, 2))
    if l < 10 or length < 4 + l then
        malformed(pinfo, tree,
            string.format("Length field %d, %d bytes follow it", l, length - 4))
        return
    end
    local id = tvb(5, 8)
    tree:add_le(f.packet_id, id)
    pinfo.cols.info:append(" id 0x" .. id:le_uint64():tohex())
    if not pinfo.visited then
        packet_frames[id:bytes():tohex()] = pinfo.number
    end
    dissect_body_and_check(tvb, pinfo, tree, top, {
        body = 13, size = l - 10, check_at = 3 + l, calculated = covered_check(tvb, 1, l + 2),
        body_field = f.packet_payload, what = "packet", unit_end = 4 + l, length = length,
        fields = { check = f.packet_check, ok = f.packet_check_ok, calculated = f.packet_check_calculated },
    })
end

local function dissect_ack(tvb, pinfo, tree)
    if tvb:len() ~= 11 or tvb(1, 1):uint() ~= CONTROL_PREFIX or tvb(2, 1):uint() ~= ACK_MARKER then
        malformed(pinfo, tree, "An acknowledgement is FE FC and 8 id bytes")
        return
    end
    local id = tvb(3, 8)
    tree:add_le(f.packet_id, id)
    pinfo.cols.info:append(" id 0x" .. id:le_uint64():tohex())
    local packet = packet_frames[id:bytes():tohex()]
    if packet and packet < pinfo.number then
        tree:add(f.ack_packet_in, packet):set_generated()
    end
end

local function dissect_control(tvb, pinfo, tree, direction)
    if tvb:len() ~= 3 or tvb(1, 1):uint() ~= CONTROL_PREFIX then
        malformed(pinfo, tree, "A control pair is FE and one code")
        return
    end
    local code = tvb(2, 1):uint()
    local item = tree:add(f.control_code, tvb(2, 1))
    if not pinfo.visited then
        answered[pinfo.number] = last_frame[DIR_IN + DIR_OUT - direction]
    end
    if answered[pinfo.number] then
        tree:add(f.control_answers, answered[pinfo.number]):set_generated()
    end
    pinfo.cols.info:append(string.format(" FE %02X %s", code, control_names[code] or "(taken as refused)"))
    if code ~= ACCEPTED and code ~= PACKET_MARKER and code ~= ACK_MARKER then
        item:add_proto_expert_info(e.refused, direction == DIR_IN and "Refused by the terminal"
            or "Refused by the service")
    end
end

local function dissect_event(tvb, pinfo, tree)
    local length = tvb:len() - 1
    local item = add_text(tree, f.event, tvb, 1, length)
    local text = length > 0 and tvb(1, length):string(ENC_UTF_8) or ""
    pinfo.cols.info:append(": " .. text)
    if text:find("^refused") then
        item:add_proto_expert_info(e.refused, text)
    elseif text:find("^dropped") then
        item:add_proto_expert_info(e.dropped, text)
    elseif text:find("^resent") then
        item:add_proto_expert_info(e.resent, text)
    end
end

function kiv.dissector(tvb, pinfo, top)
    pinfo.cols.protocol = "kiv_proxy"
    pinfo.cols.info:clear()
    local tree = top:add(kiv, tvb())
    if tvb:len() < 1 then
        malformed(pinfo, tree, "Empty record")
        return
    end
    local direction = direction_of(pinfo)
    tree:add(f.direction, direction):set_generated()
    if direction == DIR_IN then
        pinfo.cols.src = "terminal"
        pinfo.cols.dst = "service"
    elseif direction == DIR_OUT then
        pinfo.cols.src = "service"
        pinfo.cols.dst = "terminal"
    else
        pinfo.cols.src = "line"
    end

    local kind = tvb(0, 1):uint()
    tree:add(f.kind, tvb(0, 1))
    local kind_name = kind_names[kind] or string.format("unknown record kind 0x%02X", kind)
    tree:append_text(": " .. kind_name)
    pinfo.cols.info:set(kind_name:sub(1, 1):upper() .. kind_name:sub(2))
    if kind == KIND_FRAME then
        dissect_frame(tvb, pinfo, tree, top, direction)
    elseif kind == KIND_CONTROL then
        dissect_control(tvb, pinfo, tree, direction)
    elseif kind == KIND_PACKET then
        dissect_packet(tvb, pinfo, tree, top)
    elseif kind == KIND_ACK then
        dissect_ack(tvb, pinfo, tree)
    elseif kind == KIND_EVENT then
        dissect_event(tvb, pinfo, tree)
    else
        malformed(pinfo, tree, kind_name)
    end
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, kiv)
