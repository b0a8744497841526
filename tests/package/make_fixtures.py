#!/usr/bin/python3
"""Package files made without the project's code: RC4 of its own, zlib and
MD5 from Python, so that a fault shared by the packer and the loader cannot
hide. Every case of the loader's edge list, each with the verdict the
loader must give.

    make_fixtures.py DEPLOY_INI OUT_DIR   writes the files and cases.json
"""
import hashlib
import json
import os
import random
import struct
import sys
import zlib

MAGIC = 0x033E0F0D
CORRUPT = "非法文件或文件损坏！！！\r\n请选择正确的文件。"
FORMAT = "文件格式错误！！！\r\n请选择正确的文件。"
KEY_MISSING = "公司名称错误！"


def package_key(deploy_ini):
    """PackageKey of section [Deployment], as code page 936 bytes."""
    section = None
    key = b""
    with open(deploy_ini, "rb") as f:
        for raw in f.read().split(b"\n"):
            line = raw.rstrip(b"\r").strip(b" \t")
            if line.startswith(b"["):
                section = line[1:line.find(b"]")].strip().lower()
            elif section == b"deployment" and b"=" in line:
                name, value = line.split(b"=", 1)
                if name.strip().lower() == b"packagekey":
                    key = value.strip(b" \t")
    return key


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray(data)
    i = j = 0
    for k in range(len(out)):
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out[k] ^= s[(s[i] + s[j]) & 0xFF]
    return bytes(out)


def seal(body):
    return body + hashlib.md5(body).hexdigest().encode()


def container(plain, stored=None):
    if stored is None:
        stored = len(plain)
    return struct.pack("<Ii", MAGIC, stored) + zlib.compress(plain, 9)


def body_of(model, hardware, software, data):
    return ("id=%s\r\nISPVer=%s\r\nFirmware=%s\r\ndata=%s\r\n"
            % (model, hardware, software, data)).encode("gbk")


def unpack(key, file_bytes):
    """The independent reading of a package: (model, hardware, software,
    image) as code page 936 bytes, or None. Only as much of the format as
    the packer's output needs: it checks what `mubtool pack` wrote."""
    c = rc4(key, file_bytes)
    magic, stored = struct.unpack("<Ii", c[:8])
    if magic != MAGIC:
        return None
    plain = zlib.decompress(c[8:])
    if len(plain) > 2 * stored:
        return None
    body, digest = plain[:-32], plain[-32:]
    if hashlib.md5(body).hexdigest().encode() != digest:
        return None
    fields = {}
    for line in body.split(b"\0")[0].split(b"\r\n"):
        for name in (b"id=", b"ISPVer=", b"Firmware=", b"data="):
            if line.startswith(name):
                fields[name] = line[len(name):]
    image = bytes.fromhex(fields[b"data="].decode())
    return fields[b"id="], fields[b"ISPVer="], fields[b"Firmware="], image


def cases(key):
    """(name, file bytes or None for no file, verdict). A verdict is the
    message, or a dict of the texts, the image length and its SHA-256."""
    rnd = random.Random(2024)
    image = bytes(rnd.randrange(256) for _ in range(700))
    hex_upper = image.hex().upper()
    model, hardware, software = "VQ-2000点钞机", "HW1.2", "V3.05版"
    good_body = body_of(model, hardware, software, hex_upper)
    good_plain = seal(good_body)
    good = rc4(key, container(good_plain))
    other_key = key[:-1] + bytes([key[-1] ^ 1])

    def loads(img, m=model, h=hardware, s=software):
        return {"model": m, "hardwareVersion": h, "softwareVersion": s,
                "imageLength": len(img), "imageSha256": hashlib.sha256(img).hexdigest()}

    def of_body(body, stored=None):
        return rc4(key, container(seal(body), stored))

    def of_data(data):
        return of_body(body_of(model, hardware, software, data))

    n = len(good_plain)
    upper_digest = good_body + hashlib.md5(good_body).hexdigest().upper().encode()
    stream = zlib.compress(good_plain, 9)
    yield "good", good, loads(image)
    yield "missing file", None, CORRUPT
    yield "empty file", b"", CORRUPT
    yield "random bytes", bytes(rnd.randrange(256) for _ in range(5000)), CORRUPT
    yield "another key", rc4(other_key, container(good_plain)), CORRUPT
    yield "not enciphered", container(good_plain), CORRUPT
    yield "another magic", rc4(key, struct.pack("<Ii", MAGIC + 1, n) + stream), CORRUPT
    yield "zlib stream cut short", rc4(key, container(good_plain)[:-40]), CORRUPT
    yield "file cut to its header", good[:8], CORRUPT
    yield "trailing bytes after the stream", rc4(key, container(good_plain) + b"tail"), loads(image)
    yield "inflated beyond twice the stored size", rc4(key, container(good_plain, n // 2 - 1)), CORRUPT
    even_plain = good_plain if n % 2 == 0 else seal(good_body + b"x\r\n")
    yield "inflated exactly twice the stored size", rc4(key, container(even_plain, len(even_plain) // 2)), loads(image)
    yield "inflated larger than the stored size", rc4(key, container(good_plain, n - 100)), loads(image)
    yield "inflated smaller than the stored size", rc4(key, container(good_plain, n * 3)), loads(image)
    yield "stored size zero", rc4(key, container(good_plain, 0)), CORRUPT
    yield "stored size negative", rc4(key, container(good_plain, -n)), CORRUPT
    yield "twice the stored size negative", rc4(key, container(good_plain, 0x40000000)), CORRUPT
    yield "huge stored size, small file", rc4(key, container(good_plain, 0x3FFFFFFF)), loads(image)
    yield "digest in uppercase", rc4(key, container(upper_digest)), CORRUPT
    yield "digest missing", rc4(key, container(good_body)), CORRUPT
    yield "body changed after sealing", rc4(key, container(good_plain.replace(b"HW1.2", b"HW1.3"))), CORRUPT
    yield "model key in capitals", of_body(good_body.replace(b"id=", b"ID=")), FORMAT
    yield "no data line", of_body(body_of(model, hardware, software, "").replace(b"data=\r\n", b"")), FORMAT
    yield "data= with nothing after it", of_data(""), FORMAT
    yield "data= and one character", of_data("A"), FORMAT
    yield "no software line", of_body(good_body.replace(b"Firmware=", b"Version=")), FORMAT
    yield "empty hardware version", of_body(body_of(model, "", software, hex_upper)), FORMAT
    yield "an empty body", of_body(b""), FORMAT
    yield "text ends at a NUL before data", of_body(good_body.replace(b"data=", b"\0data=")), FORMAT
    yield "odd data length loses its last character", of_data(hex_upper + "7"), loads(image)
    yield "lowercase hexadecimal", of_data(image.hex()), loads(image)
    yield "space and equals sign count zero", of_data("1 =2\r3"), loads(bytes([0x10, 0x02, 0x03]))
    yield "letter above F", of_data(hex_upper[:100] + "G0"), FORMAT
    yield "punctuation above F", of_data("00_1"), FORMAT
    yield "double-byte character in the data", of_data("00数据"), FORMAT
    yield "every spelling of the key is removed", of_data("12DATA=34Data=56"), loads(bytes([0x12, 0x34, 0x56]))
    two_firmware = good_body + "Firmware=V4.00新\r\n".encode("gbk")
    yield "two Firmware lines, the later counts", of_body(two_firmware), loads(image, s="V4.00新")
    yield "lines in another order with others between", of_body(
        ("note=x\r\ndata=%s\r\n\r\nFirmware=%s\r\nISPVer=%s\r\nid=%s" % (hex_upper, software, hardware, model)).encode("gbk")
    ), loads(image)
    # "\x81d" is one character: its "data=" is no key, so the first data line stays.
    yield "key on the second byte of a character", of_body(good_body + b"x\x81data=00\r\n"), loads(image)
    yield "text before the key stays in the value", of_body(good_body.replace(b"id=", b"M:id=")), loads(image, m="M:" + model)


def write_cases(key, out_dir):
    """Writes every case into out_dir (no file for a missing one); gives
    [(name, path, verdict)]."""
    os.makedirs(out_dir, exist_ok=True)
    table = []
    for number, (name, data, verdict) in enumerate(cases(key)):
        path = os.path.join(out_dir, "case%02d.mub" % number)
        if os.path.exists(path):
            os.remove(path)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        table.append((name, path, verdict))
    return table


def main():
    deploy_ini, out_dir = sys.argv[1], sys.argv[2]
    key = package_key(deploy_ini)
    if not key:
        sys.exit("make_fixtures: no PackageKey in " + deploy_ini)
    table = [{"name": n, "file": p, "verdict": v} for n, p, v in write_cases(key, out_dir)]
    with open(os.path.join(out_dir, "cases.json"), "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
