#!/usr/bin/python3
"""Runs `mubtool` over the independently made packages of make_fixtures.py
and over packages of its own `pack`, read back here without its code.

    check_mubtool.py --tool MUBTOOL --deploy-ini DEPLOY_INI --work DIR [--wine WINE_RUN]

With --wine the tool is a Windows program run through the given wrapper;
its paths are then given as Z: paths. The key is never passed: the tool
finds deploy.ini beside itself, and DEPLOY_INI is that same file.
"""
import argparse
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_fixtures as fx  # noqa: E402

failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


class Tool:
    def __init__(self, path, wine):
        self.path, self.wine = path, wine

    def arg(self, path):
        if self.wine:
            return "Z:" + os.path.abspath(path).replace("/", "\\")
        return path

    def run(self, *args, file_size_limit=None):
        """file_size_limit: no file the tool writes may grow beyond it, as
        on a volume that fills up (the write fails, the tool goes on)."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        cmd = ([self.wine] if self.wine else []) + [self.path] + list(args)
        p = subprocess.run(cmd, capture_output=True, timeout=120,
                           preexec_fn=limit if file_size_limit else None)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def expect_verdict(tool, name, path, verdict):
    if isinstance(verdict, str):
        rc, out, err = tool.run("inspect", "--json", tool.arg(path))
        check(rc == 1, "%s: exit %d, expected 1" % (name, rc))
        check(err == verdict + "\n", "%s: stderr %r, expected %r" % (name, err, verdict))
        check(out == "", "%s: stdout %r on rejection" % (name, out))
        return
    rc, out, err = tool.run("inspect", "--json", tool.arg(path))
    check(rc == 0, "%s: exit %d, expected 0 (stderr %r)" % (name, rc, err))
    if rc == 0:
        try:
            got = json.loads(out)
        except ValueError:
            got = None
        check(got == verdict, "%s: %r, expected %r" % (name, got, verdict))


def large_address_aware(exe):
    """IMAGE_FILE_LARGE_ADDRESS_AWARE in the COFF header of a PE file."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    if head[pe:pe + 4] != b"PE\0\0":
        return False
    characteristics = int.from_bytes(head[pe + 22:pe + 24], "little")
    return bool(characteristics & 0x0020)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--deploy-ini", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--wine")
    a = ap.parse_args()
    tool = Tool(a.tool, a.wine)
    key = fx.package_key(a.deploy_ini)
    work = a.work
    os.makedirs(work, exist_ok=True)

    # 1. every case of the edge list, made here; where the loader takes a
    # file it cannot read for a damaged one, the tool says which it is
    table = fx.write_cases(key, work)
    for name, path, verdict in table:
        if not os.path.exists(path):
            verdict = "mubtool: cannot read " + tool.arg(path)
        expect_verdict(tool, name, path, verdict)
    folder = os.path.join(work, "folder.mub")
    os.makedirs(folder, exist_ok=True)
    expect_verdict(tool, "a folder", folder, "mubtool: cannot read " + tool.arg(folder))

    # A huge file of random bytes.
    huge = os.path.join(work, "huge.mub")
    with open(huge, "wb") as f:
        f.write(random.Random(7).randbytes(16 * 1024 * 1024))
    expect_verdict(tool, "huge random file", huge, fx.CORRUPT)

    # Files of sizes that a 32-bit process must take care with, sparse so
    # that only reading them costs: a 32-bit string holds less than 1 GiB
    # (a 64-bit tool reads the 1.5 GiB, so it runs under Wine only), and no
    # package is above 2 GiB.
    too_large = "mubtool: cannot read {}: too large"
    sizes = [
        ("300 MiB of zeros is read and judged", 300 << 20, fx.CORRUPT, True),
        ("1.5 GiB is more than a 32-bit string holds", 1536 << 20, too_large, bool(a.wine)),
        ("3 GiB is more than any package", 3 << 30, too_large, True),
    ]
    sparse = os.path.join(work, "sparse.mub")
    for label, size, verdict, here in sizes:
        if here:
            with open(sparse, "wb") as f:
                f.truncate(size)
            expect_verdict(tool, label, sparse, verdict.format(tool.arg(sparse)))
            os.remove(sparse)

    # 2. the plain output, and a deployment file without a key
    good = next(path for name, path, _ in table if name == "good")
    rc, out, err = tool.run("inspect", tool.arg(good))
    lines = out.split("\n")
    check(rc == 0 and lines[:4] == ["model: VQ-2000点钞机", "hardwareVersion: HW1.2",
                                     "softwareVersion: V3.05版", "imageLength: 700"],
          "plain inspect output: %r" % out)
    keyless = os.path.join(work, "keyless.ini")
    with open(keyless, "wb") as f:
        f.write(b"[Deployment]\r\nDeviceTag=VQ7A\r\n")
    rc, out, err = tool.run("inspect", "--deploy", tool.arg(keyless), tool.arg(good))
    check(rc == 1 and err == fx.KEY_MISSING + "\n", "inspect without key: %d %r" % (rc, err))
    rc, out, err = tool.run("inspect", "--deploy", tool.arg(os.path.join(work, "none.ini")),
                            tool.arg(os.path.join(work, "no such file.mub")))
    check(rc == 1 and err == fx.KEY_MISSING + "\n", "no deployment file, no package: %d %r" % (rc, err))

    # 3. pack, read back without the project's code
    rnd = random.Random(99)
    images = {
        "one byte": b"\x5a",
        "random": rnd.randbytes(1000),
        "runs": b"\xff" * 40000 + bytes(range(256)) * 8 + b"\x00" * 3000,
    }
    texts = [("VQ-2000点钞机", "HW1.2", "V3.05版"),
             ("型号 with spaces & \"quotes\"", "硬件/2", "软件\\3"),
             ("x" * 300, "H", "S")]
    for (label, image), (model, hardware, software) in zip(images.items(), texts):
        img = os.path.join(work, "image-%s.bin" % label.replace(" ", "_"))
        out_path = os.path.join(work, "packed-%s.mub" % label.replace(" ", "_"))
        with open(img, "wb") as f:
            f.write(image)
        rc, out, err = tool.run("pack", "--model", model, "--hardware", hardware,
                                "--software", software, "--image", tool.arg(img), "-o", tool.arg(out_path))
        check(rc == 0, "pack %s: exit %d %r" % (label, rc, err))
        if rc != 0:
            continue
        with open(out_path, "rb") as f:
            got = fx.unpack(key, f.read())
        check(got == (model.encode("gbk"), hardware.encode("gbk"), software.encode("gbk"), image),
              "pack %s: read back as %r" % (label, got and got[:3]))
        expect_verdict(tool, "inspect of packed " + label, out_path, {
            "model": model, "hardwareVersion": hardware, "softwareVersion": software,
            "imageLength": len(image), "imageSha256": hashlib.sha256(image).hexdigest()})

    # 4. what pack refuses
    img = os.path.join(work, "image-one_byte.bin")
    empty = os.path.join(work, "empty.bin")
    open(empty, "wb").close()
    out_path = os.path.join(work, "refused.mub")
    refusals = [
        ("an empty image", ["--model", "M", "--hardware", "H", "--software", "S", "--image", tool.arg(empty)], 1),
        ("a line break in a text", ["--model", "M\r\nx", "--hardware", "H", "--software", "S", "--image", tool.arg(img)], 1),
        ("a field key in a text", ["--model", "M", "--hardware", "H", "--software", "Sid=", "--image", tool.arg(img)], 1),
        ("a character code page 936 lacks", ["--model", "M😀", "--hardware", "H", "--software", "S", "--image", tool.arg(img)], 1),
        ("an empty text", ["--model", "", "--hardware", "H", "--software", "S", "--image", tool.arg(img)], 1),
        ("a missing option", ["--model", "M", "--hardware", "H", "--image", tool.arg(img)], 2),
        ("a key on the command line", ["--key", "k", "--model", "M", "--hardware", "H", "--software", "S", "--image", tool.arg(img)], 2),
    ]
    for label, args, code in refusals:
        if os.path.exists(out_path):
            os.remove(out_path)
        rc, out, err = tool.run("pack", *args, "-o", tool.arg(out_path))
        check(rc == code and err.startswith("mubtool: "), "pack refuses %s: exit %d %r" % (label, rc, err))
        check(not os.path.exists(out_path), "pack refuses %s: wrote a file" % label)
    rc, out, err = tool.run("pack", "--deploy", tool.arg(keyless), *refusals[0][1][:6], "--image", tool.arg(img),
                            "-o", tool.arg(out_path))
    check(rc == 1 and err == fx.KEY_MISSING + "\n", "pack without key: %d %r" % (rc, err))

    # 5. a pack that fails leaves the file that was there and nothing else;
    # one that succeeds puts the package in its place, with the permissions
    # the old file had (or any new file gets)
    place = os.path.join(work, "replace")
    shutil.rmtree(place, ignore_errors=True)
    os.makedirs(os.path.join(place, "folder.mub"))
    target = os.path.join(place, "target.mub")
    image = os.path.join(work, "image-200KiB.bin")
    image_bytes = random.Random(5).randbytes(200 * 1024)
    with open(image, "wb") as f:
        f.write(image_bytes)
    old = b"the package that was here"
    umask = os.umask(0)
    os.umask(umask)
    replacing = [
        # (what, image, target, limit on a written file's size, exit code)
        ("an image that cannot be read", os.path.join(work, "no such image.bin"), target, None, 1),
        ("a volume that fills up", image, target, 16 * 1024, 1),
        ("a target that is a folder", image, os.path.join(place, "folder.mub"), None, 1),
        ("an existing package", image, target, None, 0),
        ("a new file", image, os.path.join(place, "new.mub"), None, 0),
    ]
    for label, img, out_file, limit, code in replacing:
        with open(target, "wb") as f:
            f.write(old)
        os.chmod(target, 0o640)
        existed = os.path.exists(out_file)
        before = sorted(os.listdir(place))
        rc, out, err = tool.run("pack", "--model", "M", "--hardware", "H", "--software", "S",
                                "--image", tool.arg(img), "-o", tool.arg(out_file), file_size_limit=limit)
        check(rc == code, "pack, %s: exit %d %r" % (label, rc, err))
        after = sorted(os.listdir(place))
        check(after == sorted(set(before) | {os.path.basename(out_file)} if code == 0 else before),
              "pack, %s: the folder holds %r, held %r" % (label, after, before))
        if code == 0:
            with open(out_file, "rb") as f:
                got = f.read()
            check(fx.unpack(key, got) == (b"M", b"H", b"S", image_bytes), "pack, %s: not replaced" % label)
            mode = os.stat(out_file).st_mode & 0o777
            if not a.wine:
                check(mode == (0o640 if existed else 0o666 & ~umask),
                      "pack, %s: permissions %o" % (label, mode))
        else:
            with open(target, "rb") as f:
                got = f.read()
            check(err.startswith("mubtool: cannot "), "pack, %s: %r" % (label, err))
            check(got == old, "pack, %s: the old file became %d bytes" % (label, len(got)))

    # 6. the limits of a 32-bit program: both Windows programs may use the
    # address space above 2 GiB, and what still does not fit is a failure,
    # not an end without a word
    if a.wine:
        for program in (a.tool, os.path.join(os.path.dirname(a.tool), "mubflash.exe")):
            check(large_address_aware(program), "%s: not large-address-aware" % os.path.basename(program))
        big_image = os.path.join(work, "image-600MiB.bin")
        with open(big_image, "wb") as f:
            f.truncate(600 << 20)
        if os.path.exists(out_path):
            os.remove(out_path)
        rc, out, err = tool.run("pack", "--model", "M", "--hardware", "H", "--software", "S",
                                "--image", tool.arg(big_image), "-o", tool.arg(out_path))
        check(rc == 1 and err == "mubtool: not enough memory for a package this large\n",
              "pack of an image whose text no 32-bit string holds: exit %d %r" % (rc, err))
        check(not os.path.exists(out_path), "pack of a 600 MiB image: wrote a file")
        os.remove(big_image)

    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
