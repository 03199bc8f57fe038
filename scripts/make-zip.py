#!/usr/bin/env python3
"""Writes a zip archive whose bytes depend only on its entries: the given order,
one fixed time (SOURCE_DATE_EPOCH, else 1980-01-01), permissions 0644, no extra fields.

usage: make-zip.py ARCHIVE ROOT PATH...   (each PATH relative to ROOT, as stored)
"""
import os
import sys
import time
import zipfile


def main() -> int:
    archive, root, *paths = sys.argv[1:]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # Zip times have no zone and start in 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as out:
        for path in paths:
            entry = zipfile.ZipInfo(path, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that the permissions below are read
            entry.external_attr = 0o100644 << 16
            with open(os.path.join(root, path), "rb") as source:
                out.writestr(entry, source.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
