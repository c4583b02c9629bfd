#!/usr/bin/env python3
"""The line capture dissector on a capture written here: one record of each
kind, a frame and a packet with a wrong check, a refusal, a keep-alive, the
cashier's HTTP both ways and the command tags, checked field by field.

Usage: dissector_test.py DISSECTOR.lua
Exit 77 (skipped) without tshark."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

IN, OUT, EVENT = 1, 2, 0


def option(code, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("<HH", code, len(value)) + value + b"\0" * pad


def block(kind, body):
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def options(*items):
    return b"".join(items) + option(0, b"")


def section(device):
    shb = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + options(
        option(2, device.encode()), option(3, b"Linux 6.1.0"), option(4, b"kiv_proxy 0.0.15")))
    idb = block(1, struct.pack("<HHI", 147, 0, 0) + options(
        option(2, device.encode()), option(3, b"payment terminal serial line"), option(9, b"\x09")))
    return shb + idb


def record(number, direction, kind, data, comment=None):
    stamp = 1_700_000_000_000_000_000 + number * 1_000_000
    payload = bytes([kind]) + data
    pad = (4 - len(payload) % 4) % 4
    items = [option(2, struct.pack("<I", direction))]
    if comment is not None:
        items.append(option(1, comment.encode()))
    body = struct.pack("<IIIII", 0, stamp >> 32, stamp & 0xFFFFFFFF, len(payload), len(payload))
    return block(6, body + payload + b"\0" * pad + options(*items))


def statistics(dropped):
    return block(5, struct.pack("<III", 0, 0, 0) + options(option(7, struct.pack("<Q", dropped))))


def covered_check(unit, length):
    """The line's check of `unit` called with `length`: XOR of the 16-bit
    words below length - 2 (a frame's L, a packet's L + 2)."""
    if length <= 2:
        return 0
    covered = length - 2
    covered += covered & 1
    even = odd = 0
    for i in range(0, covered, 2):
        even ^= unit[i]
        odd ^= unit[i + 1]
    return even << 8 | odd


def message(mtype, conn, payload):
    return struct.pack(">HHQ", 10 + len(payload), mtype, conn) + payload


def tlv(tag, value):
    return bytes([tag, len(value)]) + value


def frame(body, damaged=False):
    unit = struct.pack(">H", len(body) + 2) + body
    return unit + struct.pack(">H", covered_check(unit, len(unit)) ^ (0x0101 if damaged else 0))


def packet(packet_id, payload, damaged=False):
    unit = b"\xFE\xFD" + struct.pack(">H", len(payload) + 10) + packet_id + payload
    return unit + struct.pack(">H", covered_check(unit, len(unit)) ^ (0x8000 if damaged else 0))




def http(start, body):
    return (start + b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


REQUEST = http(b"POST /v1/sale HTTP/1.1\r\nHost: 127.0.0.1", b'{"amount":1250,"currency":9}')
ANSWER = http(b"HTTP/1.1 200 OK", b'{"result":"paid"}')
NEW_CONNECTION = tlv(0xF2, tlv(0x81, b"10.0.0.1") + tlv(0x82, b"443") + tlv(0x83, b"30")) + tlv(0xC1, b"Unknown")
PACKET_ID = bytes(range(1, 9))  # as sent: 0x0807060504030201 on a little-endian terminal
# The keep-alive frame exactly as the service keeps it: a check that is known right.
KEEP_ALIVE_FRAME = bytes.fromhex("000E000A0035" "0000000000000000" "0031")
DEVICE = "/dev/ttyACM0"

# (direction, kind, record data, expected fields); frame numbers count from 1.
RECORDS = [
    (EVENT, 0x10, b"capture began " + DEVICE.encode(),
     {"kiv_proxy.kind": "0x10", "kiv_proxy.direction": "0", "kiv_proxy.event": "capture began " + DEVICE}),
    (IN, 0x01, frame(message(2, 7, NEW_CONNECTION)),
     {"kiv_proxy.kind": "0x01", "kiv_proxy.direction": "1", "kiv_proxy.frame.length": "44",
      "kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "2", "kiv_proxy.tunnel.conn_id": "7",
      "kiv_proxy.tlv.tag": "0x000000f2,0x00000081,0x00000082,0x00000083,0x000000c1", "kiv_proxy.tlv.address": "10.0.0.1",
      "kiv_proxy.tlv.port": "443", "kiv_proxy.tlv.timeout": "30", "kiv_proxy.tlv.serial_number": "Unknown"}),
    (OUT, 0x02, b"\xFE\x06", {"kiv_proxy.kind": "0x02", "kiv_proxy.direction": "2", "kiv_proxy.control.code": "0x06",
                              "kiv_proxy.refused": "", "kiv_proxy.control.answers": "2"}),
    (OUT, 0x01, frame(message(34, 7, tlv(0xC3, b"\0\0\0\0") + tlv(0xC4, b"\0\0\x10\0") + tlv(0xC1, b"123456789"))),
     {"kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "34", "kiv_proxy.tlv.tag": "0x000000c3,0x000000c4,0x000000c1",
      "kiv_proxy.tlv.status": "0", "kiv_proxy.tlv.buffer_size": "4096", "kiv_proxy.tlv.serial_number": "123456789"}),
    (IN, 0x01, KEEP_ALIVE_FRAME,
     {"kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "53", "kiv_proxy.tunnel.conn_id": "0"}),
    (IN, 0x01, frame(message(1, 7, b"ABC"), damaged=True),
     {"kiv_proxy.frame.check_ok": "0", "kiv_proxy.tunnel.type": "1", "kiv_proxy.tunnel.data": "414243",
      "kiv_proxy.check.wrong": "1", "kiv_proxy.frame.check_calculated": "0x4158"}),
    (OUT, 0x02, b"\xFE\x15", {"kiv_proxy.control.code": "0x15", "kiv_proxy.refused": "1",
                              "kiv_proxy.control.answers": "6"}),
    (EVENT, 0x10, b"refused by the service: bad check",
     {"kiv_proxy.event": "refused by the service: bad check", "kiv_proxy.refused": "1"}),
    (OUT, 0x01, frame(message(3, 1234, REQUEST)),
     {"kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "3", "kiv_proxy.tunnel.conn_id": "1234",
      "http.request.method": "POST", "http.request.uri": "/v1/sale", "json.value.number": "1250,9"}),
    # A request in two units: HTTP sees it whole on the second.
    (OUT, 0x01, frame(message(3, 77, REQUEST[:40])), {"kiv_proxy.http.joined_in": "11", "http.request.uri": ""}),
    (OUT, 0x01, frame(message(3, 77, REQUEST[40:])),
     {"kiv_proxy.http.parts": "10, 11", "http.request.uri": "/v1/sale", "json.value.number": "1250,9"}),
    (EVENT, 0x10, b"protocol: packets", {"kiv_proxy.event": "protocol: packets"}),
    (IN, 0x03, packet(PACKET_ID, message(3, 1234, ANSWER)),
     {"kiv_proxy.kind": "0x03", "kiv_proxy.packet.id": "0x0807060504030201", "kiv_proxy.packet.check_ok": "1",
      "kiv_proxy.tunnel.type": "3", "kiv_proxy.tunnel.conn_id": "1234", "http.response.code": "200",
      "json.value.string": "paid"}),
    (OUT, 0x04, b"\xFE\xFC" + PACKET_ID,
     {"kiv_proxy.kind": "0x04", "kiv_proxy.packet.id": "0x0807060504030201", "kiv_proxy.ack.packet_in": "13"}),
    # An odd payload: the check covers its last byte's word partner only.
    (OUT, 0x03, packet(bytes(8), message(7, 7, b"\0\0\0\x05" + b"hello")),
     {"kiv_proxy.packet.check_ok": "1", "kiv_proxy.tunnel.type": "7", "kiv_proxy.tunnel.packet_number": "5",
      "kiv_proxy.tunnel.data": "68656c6c6f"}),
    (IN, 0x03, packet(b"\x09" * 8, message(2, 7, tlv(0xC3, b"\xFF\xFF\xFF\xFD") + tlv(0xC1, b"1")), damaged=True),
     {"kiv_proxy.packet.check_ok": "0", "kiv_proxy.check.wrong": "1", "kiv_proxy.tlv.status": "-3", "kiv_proxy.tlv.tag": "0x000000c3,0x000000c1"}),
    (EVENT, 0x10, b"dropped 2 units", {"kiv_proxy.event": "dropped 2 units", "kiv_proxy.dropped": "1"}),
    (EVENT, 0x10, b"unplugged " + DEVICE.encode(), {"kiv_proxy.event": "unplugged " + DEVICE}),
    # The start of a request whose rest never came: still shown as HTTP.
    (OUT, 0x01, frame(message(3, 88, REQUEST[:-5])), {"http.request.method": "POST", "kiv_proxy.http.parts": ""}),
    # Damaged units, as a capture records them: each said so, the rest decoded.
    (IN, 0x01, b"\x00\x20\x00\x0A", {"kiv_proxy.frame.length": "32", "kiv_proxy.malformed": "1"}),
    (IN, 0x01, frame(b"\x00\x0A\x00"), {"kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "",
                                         "kiv_proxy.malformed": "1"}),
    (IN, 0x01, frame(message(99, 1, b"")), {"kiv_proxy.tunnel.type": "99", "kiv_proxy.unknown_type": "1"}),
    (IN, 0x01, frame(message(2, 1, b"\xC1\x09AB") + b"\x01"),
     {"kiv_proxy.tlv.serial_number": "AB", "kiv_proxy.tlv.length": "9", "kiv_proxy.malformed": "1,1"}),
    (IN, 0x03, b"\xFE\xFD\x00\x04" + bytes(6), {"kiv_proxy.packet.length": "4", "kiv_proxy.malformed": "1"}),
    (IN, 0x04, b"\xFE\xFC\x01", {"kiv_proxy.packet.id": "", "kiv_proxy.malformed": "1"}),
    # Bytes after a whole unit: the unit decoded and its check right, the rest said.
    (IN, 0x01, frame(message(1, 7, b"ABC")) + b"\x00\x00",
     {"kiv_proxy.frame.check_ok": "1", "kiv_proxy.tunnel.type": "1", "kiv_proxy.malformed": "1"}),
    (IN, 0x03, packet(b"\x09" * 8, message(1, 7, b"ABC")) + b"\x00",
     {"kiv_proxy.packet.check_ok": "1", "kiv_proxy.tunnel.type": "1", "kiv_proxy.malformed": "1"}),
    (IN, 0x7F, b"", {"kiv_proxy.kind": "0x7f", "kiv_proxy.malformed": "1"}),
]


def tshark(dissector, capture, *arguments):
    result = subprocess.run(["tshark", "-n", "-X", "lua_script:" + dissector, "-r", capture, *arguments],
                            capture_output=True, text=True, timeout=60)
    errors = [line for line in result.stderr.splitlines() if "Running as user" not in line and line.strip()]
    if result.returncode != 0 or errors:
        sys.exit(f"tshark failed ({result.returncode}): {result.stderr}")
    return result.stdout


def main():
    if shutil.which("tshark") is None:
        print("skipped: no tshark")
        return 77
    dissector = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        capture = os.path.join(work, "line.pcapng")
        with open(capture, "wb") as out:
            out.write(section(DEVICE))
            for number, (direction, kind, data, _) in enumerate(RECORDS, 1):
                out.write(record(number, direction, kind, data, data.decode() if kind == 0x10 else None))
            out.write(statistics(2))

        fields = sorted({name for *_, expected in RECORDS for name in expected})
        arguments = ["-2", "-T", "fields", "-E", "separator=\t", "-E", "aggregator=,", "-E", "occurrence=a"]
        for name in fields:
            arguments += ["-e", name]
        rows = tshark(dissector, capture, *arguments).splitlines()
        failures = []
        if len(rows) != len(RECORDS):
            failures.append(f"{len(rows)} records decoded, {len(RECORDS)} written")
        for number, ((*_, expected), row) in enumerate(zip(RECORDS, rows), 1):
            got = dict(zip(fields, row.split("\t")))
            for name, value in expected.items():
                if got.get(name) != value:
                    failures.append(f"record {number}: {name} is {got.get(name)!r}, expected {value!r}")

        # The whole tree: names a reader sees, and no script error anywhere.
        tree = tshark(dissector, capture, "-V")
        for text in ["Message type: connection control (2)", "new connection (F2)", "address (81): 10.0.0.1",
                     "Control code: refused (0x15)", "POST /v1/sale HTTP/1.1", "HTTP/1.1 200 OK",
                     "Direction: inbound (terminal to service) (1)", "Line event: dropped 2 units"]:
            if text not in tree:
                failures.append(f"-V has no {text!r}")
        if "Lua Error" in tree:
            failures.append("Lua error: " + tree[tree.index("Lua Error"):][:300])

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
