#!/usr/bin/python3
# Test-only writer of small dmg images: the chunk data (zlib, stored and zero chunks in two block
# tables), the block tables both as a resource fork and as an XML property list, and the 512-byte
# trailer naming both. Writes the image and the disk it holds: dmg_writer.py IMAGE RAW
import base64
import plistlib
import random
import struct
import sys
import zlib

ZLIB, STORED, ZERO, COMMENT, END = 0x80000005, 1, 2, 0x7FFFFFFE, 0xFFFFFFFF


def block_table(first_sector, chunks):
    """A 'mish' block table: its 204-byte header and 40-byte chunk entries, closed by an end entry."""
    count = sum(c[2] for c in chunks)
    head = b"mish" + struct.pack(">IQQQII", 1, first_sector, count, 0, 0, 0) + bytes(24)
    head += bytes(136) + struct.pack(">I", len(chunks) + 1)
    assert len(head) == 204
    body = b"".join(struct.pack(">IIQQQQ", t, 0, s, n, o, l) for t, s, n, o, l in chunks)
    end = chunks[-1][1] + chunks[-1][2]
    return head + body + struct.pack(">IIQQQQ", END, 0, end, 0, 0, 0)


def main():
    image_path, raw_path = sys.argv[1], sys.argv[2]
    rnd = random.Random(55)
    a = bytes(rnd.randrange(4) for _ in range(8 * 512))  # compressible
    b = bytes(rnd.randrange(256) for _ in range(4 * 512))
    c = bytes(rnd.randrange(256) for _ in range(4 * 512))
    d = bytes(rnd.randrange(256) for _ in range(2 * 512))
    za, zc = zlib.compress(a, 9), zlib.compress(c, 9)
    data = bytearray()

    def put(blob):
        data.extend(blob)
        return len(data) - len(blob)

    oa, ob, oc, od = put(za), put(b), put(zc), put(d)
    # Chunk offsets are file positions in both tables; the second table's sectors count from
    # its own start.
    tables = [
        block_table(0, [(ZLIB, 0, 8, oa, len(za)), (COMMENT, 8, 0, 0, 0), (ZERO, 8, 4, oa + len(za), 0),
                        (STORED, 12, 4, ob, len(b))]),
        block_table(16, [(ZLIB, 0, 4, oc, len(zc)), (STORED, 4, 2, od, len(d))]),
    ]
    disk = a + bytes(4 * 512) + b + c + d

    # Resource fork: 0x100 bytes of header, then each resource's length and its bytes.
    rsrc_offset = len(data)
    resources = b"".join(struct.pack(">I", len(t)) + t for t in tables)
    rsrc = struct.pack(">II", 0x100, 0x100 + len(resources)) + bytes(0x100 - 8) + resources
    data.extend(rsrc)

    xml_offset = len(data)
    plist = {"resource-fork": {"blkx": [
        {"Attributes": "0x0050", "CFName": "part %d" % i, "Data": t, "ID": str(i), "Name": "part %d" % i}
        for i, t in enumerate(tables)]}}
    xml = plistlib.dumps(plist)
    data.extend(xml)

    koly = bytearray(512)
    koly[0:4] = b"koly"
    struct.pack_into(">III", koly, 4, 4, 512, 1)
    struct.pack_into(">QQQQQ", koly, 16, 0, 0, rsrc_offset, rsrc_offset, len(rsrc))
    struct.pack_into(">II", koly, 56, 1, 1)
    struct.pack_into(">QQ", koly, 216, xml_offset, len(xml))
    struct.pack_into(">IQ", koly, 488, 1, len(disk) // 512)
    data.extend(koly)

    with open(image_path, "wb") as f:
        f.write(data)
    with open(raw_path, "wb") as f:
        f.write(disk)


if __name__ == "__main__":
    main()
