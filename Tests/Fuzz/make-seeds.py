#!/usr/bin/env python3
"""Writes the seed corpora that are built rather than captured: IPv4 frames
as Linux peers send them (ping with and without fragmentation, UDP, IGMPv2
and v3, ICMP errors quoting our datagrams), IP options, and the loader's
command lines and load options as users write them. Run it from anywhere;
it rewrites the files it owns and leaves the others."""
import os
import struct

top = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(top, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip(src, dst, proto, payload, ident=0x4d2, flags=0x4000, ttl=64, options=b"", tos=0):
    head_len = 20 + len(options)
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | head_len // 4, tos, head_len + len(payload), ident, flags, ttl, proto,
                       0, bytes(src), bytes(dst)) + options
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def frames(*datagrams):
    # The frame target's input: each datagram after its 2-byte length.
    return b"".join(struct.pack("!H", len(d)) + d for d in datagrams)


peer = (192, 168, 1, 1)
us = (192, 168, 1, 20)
other = (192, 168, 1, 33)


def icmp(kind, code, rest, body):
    message = struct.pack("!BBH", kind, code, 0) + rest + body
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def udp(sport, dport, body):
    return struct.pack("!HHHH", sport, dport, 8 + len(body), 0) + body


def fragments(src, dst, proto, payload, ident, size=1480):
    out = []
    for offset in range(0, len(payload), size):
        more = 0x2000 if offset + size < len(payload) else 0
        out.append(ip(src, dst, proto, payload[offset:offset + size], ident, more | offset // 8))
    return out


# What `ping -s N` and `nc -u` on a Linux peer put on the wire (DF set on
# unfragmented datagrams, as Linux does with path MTU discovery).
ping = icmp(8, 0, struct.pack("!HH", 0x1f2e, 1), bytes(range(56)))
big_ping = icmp(8, 0, struct.pack("!HH", 0x1f2e, 2), bytes(i & 0xFF for i in range(4000)))
write("Quadnet/seeds/Frame", "linux-ping", frames(ip(peer, us, 1, ping)))
write("Quadnet/seeds/Frame", "linux-ping-4000", frames(*fragments(peer, us, 1, big_ping, 0x77, 1480)))
write("Quadnet/seeds/Frame", "linux-ping-4000-reversed", frames(*reversed(fragments(peer, us, 1, big_ping, 0x78))))
write("Quadnet/seeds/Frame", "linux-udp", frames(ip(peer, us, 17, udp(40000, 7, b"hello\n"))))
write("Quadnet/seeds/Frame", "linux-udp-broadcast",
      frames(ip(peer, (192, 168, 1, 255), 17, udp(68, 67, bytes(300))), ip(peer, (255, 255, 255, 255), 17,
                                                                          udp(137, 137, bytes(50)))))
write("Quadnet/seeds/Frame", "linux-udp-options",
      frames(ip(peer, us, 17, udp(40000, 7, b"ts"), options=bytes([0x44, 12, 5, 0]) + bytes(8)),
             ip(peer, us, 17, udp(40000, 7, b"rr"), options=bytes([7, 11, 4]) + bytes(8) + b"\1")))
# ICMP errors about a datagram of ours, as a Linux router or host sends them.
ours = ip(us, other, 17, udp(1234, 9, bytes(8)))[:28]
write("Quadnet/seeds/Frame", "linux-port-unreachable", frames(ip(peer, us, 1, icmp(3, 3, bytes(4), ours), flags=0)))
write("Quadnet/seeds/Frame", "linux-need-frag",
      frames(ip(peer, us, 1, icmp(3, 4, struct.pack("!HH", 0, 1400), ours), flags=0)))
write("Quadnet/seeds/Frame", "linux-time-exceeded", frames(ip(peer, us, 1, icmp(11, 0, bytes(4), ours), flags=0)))
# IGMP from a Linux multicast router (v2 query, general and group) and host (v2, v3 reports).
router_alert = bytes([0x94, 4, 0, 0])
write("Quadnet/seeds/Frame", "linux-igmp-v2-query",
      frames(ip(peer, (224, 0, 0, 1), 2, icmp(0x11, 100, bytes(4), b""), ttl=1, options=router_alert, tos=0xc0),
             ip(peer, (239, 1, 1, 1), 2, icmp(0x11, 10, bytes([239, 1, 1, 1]), b""), ttl=1, options=router_alert)))
write("Quadnet/seeds/Frame", "linux-igmp-reports",
      frames(ip(other, (239, 1, 1, 1), 2, icmp(0x16, 0, bytes([239, 1, 1, 1]), b""), ttl=1, options=router_alert),
             ip(other, (224, 0, 0, 22), 2, icmp(0x22, 0, struct.pack("!HH", 0, 1),
                                                 struct.pack("!BBH4B", 4, 0, 0, 239, 1, 1, 1)), ttl=1,
                options=router_alert)))

# IP options: the first byte's low bit says received (1) or to be sent (0).
for name, flag, options in [
        ("record-route", 1, bytes([7, 11, 4]) + bytes(8)),
        ("timestamp", 1, bytes([0x44, 12, 5, 0]) + bytes(8)),
        ("timestamp-addresses", 0, bytes([0x44, 20, 5, 1]) + bytes(16)),
        ("loose-source-route", 1, bytes([0x83, 11, 4]) + bytes([10, 0, 0, 1, 10, 0, 0, 2])),
        ("strict-source-route", 0, bytes([0x89, 7, 4, 10, 0, 0, 1])),
        ("router-alert-nop-end", 1, bytes([0x94, 4, 0, 0, 1, 1, 0, 0])),
        ("security", 0, bytes([0x82, 11]) + bytes(9)),
]:
    write("Quadnet/seeds/Options", name, bytes([flag]) + options)

# The loader's shell command lines (UTF-16, arguments split at NUL) and
# boot-manager load options (UTF-16 text, as bootargs or a Boot#### holds).
volume = "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D01,00000000)"
shell_lines = {
    "kernel-initrd-fdt": ["fs0:\\Image", "-f", "fs0:\\initrd", "-d", "fs0:\\fdt.dtb", "-c",
                          "console=ttyAMA0 root=/dev/vda"],
    "atag": ["fs0:\\zImage", "-a"],
    "text-path": [volume + "/Image", "-c", "\"quiet splash\""],
    "tftp": ["MAC(525252525252,1)/IPv4(0.0.0.0)/\\Image"],
    "help": ["-?"],
}
for name, words in shell_lines.items():
    write("Kernstart/seeds/ShellCommandLine", name, "\0".join(words).encode("utf-16-le"))
load_options = {
    "kernel-fdt": volume + "/Image -d " + volume + "/fdt.dtb",
    "quoted-command-line": volume + "/Image -f " + volume + "/initrd -c \"console=ttyAMA0 earlycon\"",
    "uboot-bootargs": "Image -d fdt.dtb -c 'root=/dev/vda rw'",
    "android": "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,00000000)/HD(1,GPT,00000000-0000-0000-0000-000000000000,"
               "0x800,0x8000)/Offset(0x0,0x0)",
}
for name, text in load_options.items():
    write("Kernstart/seeds/LoadOptions", name, text.encode("utf-16-le") + b"\0\0")
    write("Kernstart/seeds/LoadOptions", name + "-ascii", text.encode())

# Persisted configurations as the driver writes them: a 16-bit checksum, the
# record count, 12-byte records (offset, padding, size, type) and the data.
# The variable target's first byte, odd, asks it to reseal the checksum.
def config2_variable(items):
    head = 4 + 12 * len(items)
    records, data = b"", b""
    for item_type, value in items:
        records += struct.pack("<HHII", head + len(data), 0, len(value), item_type)
        data += value
    body = struct.pack("<HH", 0, len(items)) + records + data
    return struct.pack("!H", checksum(body)) + body[2:]


policy_dhcp = (1, struct.pack("<I", 1))
policy_static = (1, struct.pack("<I", 0))
manual = (2, bytes([192, 168, 10, 12, 255, 255, 255, 0]))
gateway = (3, bytes([192, 168, 10, 1]))
dns = (4, bytes([192, 168, 10, 8, 192, 168, 10, 9]))
for name, items in {
        "dhcp-defaults": [policy_dhcp],
        "static-full": [dns, gateway, manual, policy_static],
        "static-address-only": [manual, policy_static],
}.items():
    variable = config2_variable(items)
    write("Config2/seeds/Variable", name, bytes([0]) + variable)
    write("Config2/seeds/Variable", name + "-resealed", bytes([1]) + variable)

# The form's configurations after its own header (first byte odd): a whole
# record at OFFSET 0 and single fields, as a browser submits them.
def form_record(configured, dhcp, station, mask, gateway_text, dns_text):
    def text(value, chars):
        return value.encode("utf-16-le").ljust(chars * 2, b"\0")
    return (bytes([configured, dhcp]) + text(station, 16) + text(mask, 16) + text(gateway_text, 16) +
            text(dns_text, 255))


def block_value(block):
    # Configuration strings carry a block as hexadecimal digits, last byte first.
    return "".join("%02x" % b for b in reversed(block))


static_record = form_record(1, 0, "192.168.10.12", "255.255.255.0", "192.168.10.1", "192.168.10.8 192.168.10.9")
for name, text in {
        "static-record": "&OFFSET=0&WIDTH=%04x&VALUE=%s" % (len(static_record), block_value(static_record)),
        "dhcp-record": "&OFFSET=0&WIDTH=0002&VALUE=0101",
        "bad-mask-field": "&OFFSET=22&WIDTH=0020&VALUE=%s" % block_value(
            "0.0.0.0".encode("utf-16-le").ljust(32, b"\0")),
}.items():
    write("Config2/seeds/RouteConfig", name, bytes([1]) + text.encode("utf-16-le"))
