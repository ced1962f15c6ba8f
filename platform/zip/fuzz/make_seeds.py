#!/usr/bin/env python3
"""Writes the ZIP fuzz target's seed archives into corpus/zip_fuzz: one per method the reader
takes, ZIP64, a data descriptor, and the names and links extraction must refuse; and a Deflate64
stream (from 7z) into corpus/deflate64_fuzz. Run from anywhere."""
import io
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib
import lzma

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "zip_fuzz")
DATA = b"hello hello hello zip\n" * 3


def with_zipfile(entries, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", **kw) as z:
        for name, data, method, attr in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            if attr is not None:
                info.create_system = 3
                info.external_attr = attr << 16
            z.writestr(info, data)
    return buf.getvalue()


def raw_zip(name, data, method, compressed, flags=0, descriptor=False):
    """One entry with bytes compressed elsewhere (methods zipfile cannot write)."""
    crc = zlib.crc32(data)
    n = name.encode()
    if descriptor:
        flags |= 8
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, flags, method, 0, 0x5821,
                        0 if descriptor else crc, 0 if descriptor else len(compressed),
                        0 if descriptor else len(data), len(n), 0) + n + compressed
    if descriptor:
        local += struct.pack("<IIII", 0x08074B50, crc, len(compressed), len(data))
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63, flags, method, 0, 0x5821,
                          crc, len(compressed), len(data), len(n), 0, 0, 0, 0, 0o100644 << 16, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "stored.zip": with_zipfile([("a.txt", DATA, zipfile.ZIP_STORED, None),
                                    ("dir/", b"", zipfile.ZIP_STORED, 0o40755),
                                    ("dir/b.txt", b"b", zipfile.ZIP_STORED, 0o100755)]),
        "deflate.zip": with_zipfile([("a.txt", DATA, zipfile.ZIP_DEFLATED, None)]),
        "bzip2.zip": with_zipfile([("a.txt", DATA, zipfile.ZIP_BZIP2, None)]),
        "lzma.zip": with_zipfile([("a.txt", DATA, zipfile.ZIP_LZMA, None)]),
        "zip64.zip": with_zipfile([("a.txt", DATA, zipfile.ZIP_DEFLATED, None)], allowZip64=True),
        "xz.zip": raw_zip("a.txt", DATA, 95, lzma.compress(DATA, format=lzma.FORMAT_XZ)),
        "descriptor.zip": raw_zip("a.txt", DATA, 8, zlib.compress(DATA)[2:-4], descriptor=True),
        "encrypted.zip": raw_zip("a.txt", DATA, 0, DATA, flags=1),
        "dotdot.zip": with_zipfile([("../../evil.txt", b"x", zipfile.ZIP_STORED, None)]),
        "absolute.zip": with_zipfile([("/tmp/evil.txt", b"x", zipfile.ZIP_STORED, None)]),
        "backslash.zip": with_zipfile([("a\\..\\..\\evil.txt", b"x", zipfile.ZIP_STORED, None)]),
        "drive.zip": with_zipfile([("C:evil.txt", b"x", zipfile.ZIP_STORED, None)]),
        "symlink.zip": with_zipfile([("link", b"../../..", zipfile.ZIP_STORED, 0o120777),
                                     ("link/evil.txt", b"x", zipfile.ZIP_STORED, None)]),
        "file_then_dir.zip": with_zipfile([("a", b"x", zipfile.ZIP_STORED, None),
                                           ("a/b", b"y", zipfile.ZIP_STORED, None)]),
    }
    # zipfile's header comes first; force ZIP64 records for the zip64 seed.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        with z.open(zipfile.ZipInfo("big.txt", date_time=(2024, 1, 1, 0, 0, 0)), "w", force_zip64=True) as f:
            f.write(DATA)
    seeds["zip64.zip"] = buf.getvalue()
    try:
        zst = subprocess.run(["zstd", "-q", "-c"], input=DATA, capture_output=True, check=True).stdout
        seeds["zstd.zip"] = raw_zip("a.txt", DATA, 93, zst)
        seeds["zstd_old.zip"] = raw_zip("a.txt", DATA, 20, zst)
    except (OSError, subprocess.CalledProcessError):
        pass
    # Deflate64 and PPMd: only 7z writes them.
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "a.txt")
        with open(src, "wb") as f:
            f.write(DATA * 40 + bytes(range(256)) * 2)
        for method, name in (("Deflate64", "deflate64.zip"), ("PPMd", "ppmd.zip")):
            out = os.path.join(tmp, name)
            try:
                subprocess.run(["7z", "a", "-tzip", "-mm=" + method, out, src], capture_output=True, check=True)
            except (OSError, subprocess.CalledProcessError):
                continue
            with open(out, "rb") as f:
                seeds[name] = f.read()
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    # The raw Deflate64 stream of that entry, behind the piece-size byte its own target reads first.
    if "deflate64.zip" in seeds:
        z = seeds["deflate64.zip"]
        size, name_len, extra_len = struct.unpack_from("<I", z, 18)[0], *struct.unpack_from("<HH", z, 26)
        start = 30 + name_len + extra_len
        with open(os.path.join(HERE, "corpus", "deflate64_fuzz", "from_7z"), "wb") as f:
            f.write(b"\x05" + z[start:start + size])


if __name__ == "__main__":
    main()
