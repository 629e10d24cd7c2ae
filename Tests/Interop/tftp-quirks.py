#!/usr/bin/env python3
# A TFTP server (read requests, 512-byte blocks, one transfer at a time) with
# the quirks real servers show that dnsmasq does not: files below notsize/
# are sent as if no option had been asked for (a server without option
# support), files below small/ get a tsize of a third of their real size.
#   tftp-quirks.py ADDRESS ROOT READY-FILE
import os
import socket
import struct
import sys

ADDRESS, ROOT, READY = sys.argv[1], sys.argv[2], sys.argv[3]


def serve(peer, name, options):
    path = os.path.join(ROOT, name.replace("\\", "/").lstrip("/"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ADDRESS, 0))
    s.settimeout(2)
    if not os.path.isfile(path):
        s.sendto(struct.pack("!HH", 5, 1) + b"File not found\0", peer)
        return
    data = open(path, "rb").read()
    relative = os.path.relpath(path, ROOT)
    if "tsize" in options and not relative.startswith("notsize/"):
        size = len(data) // 3 if relative.startswith("small/") else len(data)
        s.sendto(struct.pack("!H", 6) + b"tsize\0" + str(size).encode() + b"\0", peer)
        try:
            reply, _ = s.recvfrom(1024)
        except socket.timeout:
            return
        # The option query ends with an error from the client; a read goes on.
        if struct.unpack("!H", reply[:2])[0] != 4:
            return
    block = 1
    while True:
        chunk = data[(block - 1) * 512:block * 512]
        for _ in range(5):
            s.sendto(struct.pack("!HH", 3, block & 0xFFFF) + chunk, peer)
            try:
                reply, _ = s.recvfrom(1024)
            except socket.timeout:
                continue
            op, number = struct.unpack("!HH", reply[:4])
            if op == 5:
                return
            if op == 4 and number == block & 0xFFFF:
                break
        else:
            return
        if len(chunk) < 512:
            return
        block += 1


def main():
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind((ADDRESS, 69))
    open(READY, "w").close()
    while True:
        packet, peer = listen.recvfrom(2048)
        if len(packet) < 4 or struct.unpack("!H", packet[:2])[0] != 1:
            continue
        fields = packet[2:].split(b"\0")
        name = fields[0].decode("latin-1")
        options = {fields[i].decode().lower(): fields[i + 1] for i in range(2, len(fields) - 2, 2)}
        serve(peer, name, options)


main()
