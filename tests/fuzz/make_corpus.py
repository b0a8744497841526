#!/usr/bin/python3
"""Writes the seed corpus of fuzz_package: a few small packages of each
layer, the first byte naming the layer (0 file, 1 container, 2 body).

    make_corpus.py DEPLOY_INI OUT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import make_fixtures as fx  # noqa: E402


def main():
    key = fx.package_key(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    bodies = {
        "plain": fx.body_of("VQ-2000点钞机", "HW1.2", "V3.05版", "00112233445566778899AABBCCDDEEFF"),
        "mixed": ("note\r\nFirmware=1\r\nFirmware=2\r\nid=M:id=x\r\nISPVer=H\r\n"
                  "data=ab =1\r9DATA=0F\r\n").encode("gbk") + b"x\x81data=00\r\n",
        "nul": b"id=M\r\nISPVer=H\r\nFirmware=S\r\n\0data=00\r\n",
    }
    seeds = {}
    for name, body in bodies.items():
        plain = fx.seal(body)
        seeds["file-" + name] = b"\0" + fx.rc4(key, fx.container(plain))
        seeds["container-" + name] = b"\1" + fx.container(plain, len(plain) // 2 + 1)
        seeds["body-" + name] = b"\2" + body
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
