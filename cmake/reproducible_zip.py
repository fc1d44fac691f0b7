#!/usr/bin/env python3
"""Rewrites a zip so that its bytes depend only on its entries' names,
contents and executable bits: entries in name order, each dated by the given
time (seconds since the epoch, as SOURCE_DATE_EPOCH), with Unix modes 644/755
and no extra fields (CPack's zips carry each file's access and change times).

Usage: reproducible_zip.py ZIP SECONDS
"""
import os
import sys
import time
import zipfile

UNIX = 3


def main():
    path, seconds = sys.argv[1], int(sys.argv[2])
    date_time = time.gmtime(seconds)[:6]
    with zipfile.ZipFile(path) as original:
        entries = sorted(((info, original.read(info)) for info in original.infolist()),
                         key=lambda entry: entry[0].filename)
    rewritten = path + ".rewritten"
    with zipfile.ZipFile(rewritten, "w") as out:
        for info, data in entries:
            entry = zipfile.ZipInfo(info.filename, date_time)
            entry.create_system = UNIX
            if info.is_dir():
                entry.external_attr = (0o40755 << 16) | 0x10  # and the MS-DOS directory flag
                out.writestr(entry, b"")
                continue
            executable = (info.external_attr >> 16) & 0o111
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(entry, data, compresslevel=9)
    os.replace(rewritten, path)


if __name__ == "__main__":
    main()
