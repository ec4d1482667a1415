#!/usr/bin/env python3
"""Pads a PE image's COFF string table to a multiple of 8 bytes and writes
its checksum again, in place.

usage: pe-align.py EXE

objcopy ends a.exe with the string table that holds the name .gnu_debuglink,
19 bytes; a signature goes on an 8-byte boundary, so osslsigncode pads the
file first, and taking the signature off would not give this file back.
"""
import struct
import sys

if len(sys.argv) != 2:
    sys.exit(__doc__.strip())
with open(sys.argv[1], "rb") as f:
    image = bytearray(f.read())
pe = struct.unpack_from("<I", image, 0x3C)[0]
if image[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"pe-align: {sys.argv[1]} is not a PE image")
symbols, count = struct.unpack_from("<II", image, pe + 12)
table = symbols + 18 * count
if not symbols or table + 4 > len(image) or struct.unpack_from("<I", image, table)[0] != len(image) - table:
    sys.exit(f"pe-align: {sys.argv[1]} does not end in its COFF string table")
image += bytes(-len(image) % 8)
struct.pack_into("<I", image, table, len(image) - table)
# The checksum: the image's 16-bit words summed with their carries, the field itself
# taken as 0, plus the file's length.
field = pe + 24 + 64
struct.pack_into("<I", image, field, 0)
total = 0
for (word,) in struct.iter_unpack("<H", image):
    total = (total & 0xFFFF) + (total >> 16) + word
total = (total & 0xFFFF) + (total >> 16)
struct.pack_into("<I", image, field, (total & 0xFFFF) + len(image))
with open(sys.argv[1], "wb") as f:
    f.write(image)
