#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>.

The seeds are sound examples of what each parser normally receives (taken
from the test fixtures or built the way the tests build them) plus a few
damaged ones; the fuzzer mutates from there. Run from anywhere; rewrites the
seed-* files only.
"""
import io
import json
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def hup(head, cmd, payload=b""):
    frame = bytes([head, 0xDD, cmd]) + struct.pack("<H", len(payload)) + payload
    return frame + bytes([xor(frame)])


def text16(s):
    return s.encode().ljust(16, b"\0")[:16]


def identity(dev_type, mcu="v1.2.0.0", hd="H001", avd="v1.0.0", sn=b"BS000000001", role=0, rtx=0):
    return text16(dev_type) + text16(mcu) + text16(hd) + text16(avd) + sn + bytes([role, rtx])


def crc16_ccitt(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def crc32_no_final(data):
    return (~zlib.crc32(data)) & 0xFFFFFFFF


def ihex_record(rtype, addr, data):
    raw = bytes([len(data), (addr >> 8) & 0xFF, addr & 0xFF, rtype]) + data
    return ":" + (raw + bytes([(-sum(raw)) & 0xFF])).hex().upper() + "\n"


def ihex(blocks, per=16):
    out, upper = "", None
    for addr, data in blocks:
        for off in range(0, len(data), per):
            a = addr + off
            if a >> 16 != upper:
                upper = a >> 16
                out += ihex_record(4, 0, struct.pack(">H", upper))
            out += ihex_record(0, a & 0xFFFF, data[off:off + per])
    return out + ihex_record(1, 0, b"")


def pattern(n, seed):
    return bytes(((i * 7 + seed * 13 + (i >> 8)) & 0xFF) for i in range(n))


def seeds_hup():
    answer = hup(0xAA, 0xB1, identity("k3720-BS"))
    put("hup", "identify-answer", b"\x01" + answer)
    put("hup", "two-frames-noise", b"\x01" + b"\x00\xAA\x13" + answer + hup(0xAA, 0xA4, b"\x00"))
    put("hup", "bad-checksum", b"\x01" + answer[:-1] + bytes([answer[-1] ^ 1]) + hup(0xAA, 0x55))
    put("hup", "unit-side", b"\x00" + hup(0xBB, 0xB1) + hup(0xBB, 0xA1, b"\x36"))
    put("hup", "long-payload", b"\x01" + hup(0xAA, 0xA2, pattern(1200, 3)))


def seeds_fifo():
    put("fifo", "small-writes-reads", bytes([0x40, 0x00, 0x00]) + bytes([0x10, 0x20, 0x00, 0x80, 0x81, 0x82, 0x11,
                                                                          0x30, 0x00, 0x83, 0x84, 0x85]))
    put("fifo", "tagged-overrun", bytes([0x20, 0x00, 0x01]) + bytes([0x01, 0x10, 0x00] * 6 + [0x80, 0x81, 0x07,
                                                                                               0x82, 0x01, 0x80]))
    put("fifo", "parts", bytes([0x00, 0x01, 0x00]) + bytes([0x02, 0xF0, 0x00, 0x81, 0x05, 0x81, 0x05, 0x81, 0x40,
                                                             0x81, 0x40, 0x81, 0x40, 0x81, 0x40]))


def seeds_hex():
    fixtures = os.path.join(TESTS, "hex", "fixtures")
    for name in sorted(os.listdir(fixtures)):
        with open(os.path.join(fixtures, name), "rb") as f:
            put("hex", "fixture-" + name, bytes([0xFF, 0, 0]) + f.read())
    put("hex", "firmware-two-blocks",
        bytes([0x3F, 0, 0]) + ihex([(0, pattern(0x1000, 11)), (0x3000, pattern(1000, 12))]).encode())
    put("hex", "cola-refused-once", bytes([0xFF, 1, 1]) + ihex([(0x1F0000, pattern(3000, 13))]).encode())
    put("hex", "att-odd-end", bytes([0x07, 2, 0]) + ihex([(0x206000, pattern(1501, 14))]).encode())


def seeds_spihex():
    text = ihex_record(4, 0, b"\x00\x00")
    for off in range(0, 256, 32):
        text += ihex_record(0, off, pattern(32, off))
    text += ihex_record(4, 0, b"\x00\x02")
    for off in range(0, 64, 32):
        text += ihex_record(0, off, pattern(32, off + 1))
    text += ihex_record(1, 0, b"")
    put("spihex", "two-regions", text.encode())
    put("spihex", "end-only", ihex_record(1, 0, b"").encode())
    put("spihex", "crlf", text.replace("\n", "\r\n").encode())


def flash_packet(payload):
    return b"F" + struct.pack("<H", len(payload)) + payload + struct.pack("<H", crc16_xmodem(payload))


def seeds_flashloader():
    write_cfm = flash_packet(bytes([0x12, 0, 0, 0, 0, 0, 0, 1]))
    crc_cfm = flash_packet(bytes([0x14, 0, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", 0xDEADBEEF))
    erase_cfm = flash_packet(bytes([0x16, 0, 0, 0, 0, 1]))
    put("flashloader", "write-cfm", bytes([0x12, 3]) + write_cfm)
    put("flashloader", "crc-cfm-after-noise", bytes([0x14, 9]) + b"\x55\x46\x20\x00" + crc_cfm)
    put("flashloader", "erase-then-write", bytes([0x12, 1]) + erase_cfm + write_cfm)
    put("flashloader", "version", bytes([0x0E, 5]) + flash_packet(b"\x0E" + b"FL-1.2.3"))
    # Regression: a stray 'F' claiming more bytes than follow, then a sound packet.
    put("flashloader", "stray-f-then-cfm", bytes([0x12, 64]) + b"\x46\x20\x00" + write_cfm)


def iap_answer(cmd, status=0, crc=None):
    body = bytes([0x80, cmd, status]) + (struct.pack("<I", crc) if crc is not None else b"")
    frame = bytes([0xA5]) + struct.pack("<H", len(body) + 5) + body
    frame += struct.pack("<H", crc16_ccitt(frame))
    return bytes([63]) + (b"\x02" + frame).ljust(64, b"\0")


def seeds_iap():
    image = b"\x5A" * 256
    good = iap_answer(0x82) + iap_answer(0x83) + iap_answer(0x93) + iap_answer(0x91, crc=crc32_no_final(image)) \
        + iap_answer(0x86)
    put("iap", "whole-job", bytes([0, 0]) + good)
    put("iap", "erase-error", bytes([3, 1]) + iap_answer(0x82) + iap_answer(0x83, status=1))
    put("iap", "silent-then-ticks", bytes([15, 0]) + bytes([31] * 8) + iap_answer(0x82))
    put("iap", "bad-crc", bytes([0, 0]) + iap_answer(0x82) + iap_answer(0x83) + iap_answer(0x93)
        + iap_answer(0x91, crc=1))


def comm_record(name, kind, cmd, payload):
    return name.encode().ljust(64, b"\0") + struct.pack("<iBi", kind, cmd, len(payload)) + payload


def seeds_devinfo():
    types = [("k3720-BS", 0, 0), ("k3720-PU", 1, 1), ("k3720pro-BS", 0, 0), ("k3720pro-PU", 1, 0),
             ("k3720-XX", 2, 0), ("k3760-PU", 1, 0), ("unknown", 0, 0)]
    for i, (t, role, rtx) in enumerate(types):
        put("devinfo", "type-%d" % i, comm_record("/dev/ttyUSB%d" % i, 0, 0xB1, identity(t, role=role, rtx=rtx)))
    put("devinfo", "timeout-record", comm_record("/dev/ttyACM0", 2, 0xB1, b""))
    put("devinfo", "short-answer", comm_record("/dev/ttyACM1", 0, 0xB1, identity("k3720-BS")[:40]))
    put("devinfo", "raw-payload", identity("k3720-PU", sn=b"\xff" * 11))


def zip_bytes(entries, zip64=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))   # same bytes every time
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=zip64) as f:
                f.write(data)
    return buf.getvalue()


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


def zip64_pointing(offset, size):
    """An archive whose ZIP64 end record places the central directory anywhere."""
    out = le("IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, size, offset)
    out += le("IIQI", 0x07064b50, 0, 0, 1)
    out += le("IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return out


def with_unicode_path(archive, name):
    """Adds an Info-ZIP Unicode path field (0x7075) to the first central header."""
    at = archive.index(b"PK\x01\x02")
    name_len, extra_len = struct.unpack_from("<HH", archive, at + 28)
    field = le("HHB", 0x7075, 5 + len(name), 1) + le("I", 0) + name
    insert = at + 46 + name_len + extra_len
    out = bytearray(archive[:insert] + field + archive[insert:])
    struct.pack_into("<H", out, at + 30, extra_len + len(field))
    eocd = out.rindex(b"PK\x05\x06")
    cd_size, = struct.unpack_from("<I", out, eocd + 12)
    struct.pack_into("<I", out, eocd + 12, cd_size + len(field))
    return bytes(out)


def seeds_zip():
    fixtures = os.path.join(TESTS, "package", "fixtures")
    for name in sorted(os.listdir(fixtures)):
        with open(os.path.join(fixtures, name), "rb") as f:
            put("zip", "fixture-" + name, f.read())
    pack = [("Upgrade_pack/K3720_upg.ini", b"[upgrade]\nlist=H001\n"),
            ("Upgrade_pack/MASTER_HEADSET/H001/MCU/app.bin", pattern(300, 1))]
    put("zip", "package", zip_bytes(pack))
    put("zip", "package-zip64", zip_bytes(pack, zip64=True))
    # Regressions: bounds arithmetic near the top of the range, and a
    # Unicode path that leaves the target behind a harmless header name.
    put("zip", "zip64-huge-offset", zip64_pointing(0x7FFFFFFFFFFFFFF0, 0x100))
    put("zip", "unicode-path-climbs", with_unicode_path(zip_bytes(pack), b"../../evil.ini"))


def ini_text():
    return ("[upgrade]\nlist=H001%H002\n[H001]\nPU_MCU_APP=v1.2.0.0\nPU_AVD_APP=v1.0.0\n"
            "BS_MCU_APP=v1.3.0.0\nBS_AVD_APP=v1.0.1\n[H002]\nPU_MCU_APP=v2.0.0.0\n")


def seeds_settings():
    ini = b"[Config]\nNet=0\nTestNet=http://127.0.0.1:8080\nLocalUpgrade=0\nLanguage=1\nMS_Func=1\n" \
          b"CountryCode=0x12\n[Version]\nV=1.0.0\n"
    import base64
    put("settings", "ini-text", b"\x00" + ini)
    put("settings", "encoded-file", b"\x01" + base64.b64encode(ini))
    put("settings", "wrapped-encoded", b"\x01" + base64.encodebytes(ini))
    put("settings", "not-base64", b"\x01" + b"this is no base64!")


def seeds_verini():
    put("verini", "two-versions", ini_text().encode())
    put("verini", "climbing-hd", b"[upgrade]\nlist=..%../..%a/b\n[..]\nPU_MCU_APP=v1\n")
    put("verini", "empty-parts", b"[upgrade]\nlist=%%H001%\n")


def seeds_netreply():
    sign = json.dumps({"code": 200, "data": "local-sign-key", "msg": "ok"}).encode()
    check = json.dumps({"code": 200, "data": {"packageCode": "K3720", "versionValue": 7, "fileUrl": None},
                        "msg": "ok"}).encode()
    addr = json.dumps({"code": 200, "data": {"fileUrl": "http://127.0.0.1:1/files/Upgrade_pack.zip"},
                       "msg": "ok"}).encode()
    archive = zip_bytes([("Upgrade_pack/K3720_upg.ini", ini_text().encode())])
    put("netreply", "whole-run", b"\x00" + sign + b"\0" + check + b"\0" + addr + b"\0" + archive)
    nopkg = json.dumps({"code": 200, "data": None, "msg": "no package"}).encode()
    put("netreply", "no-package", b"\x01" + sign + b"\0" + nopkg + b"\0\0")
    put("netreply", "garbage", b"\x02" + b"<html>502</html>\0{\"data\":[]}\0{}\0")
    # Regression: a reply whose keys repeat, an object with strings replaced by
    # another (Qt's JSON parser leaks the first; the client must still end once).
    dup = (b'{"code": 200, "data": {"packageCode": "K3720", "versionValue": 7, "fileUrl": null}, "msg": 200, '
           b'"data": {"fileUrl": "http:/?127.0.0.1:1/files/Upgrade_pack.zip"}, "msg": "ok"}')
    # Regression: a download address naming a local file that never ends.
    local = json.dumps({"code": 200, "data": {"fileUrl": "file:///dev/zero"}, "msg": "ok"}).encode()
    put("netreply", "file-address", b"\x00" + sign + b"\0" + check + b"\0" + local + b"\0")
    put("netreply", "repeated-keys", b"\x00" + sign + b"\0" + dup + b"\0" + addr + b"\0" + archive)


if __name__ == "__main__":
    for fn in (seeds_hup, seeds_fifo, seeds_hex, seeds_spihex, seeds_flashloader, seeds_iap, seeds_devinfo,
               seeds_zip, seeds_settings, seeds_verini, seeds_netreply):
        fn()
