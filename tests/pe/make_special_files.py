#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes, afresh in DIR, the paths that are not plain fixture files: a
directory, a FIFO, symbolic links to a good image, to the FIFO, to the
directory and to nothing, a copy of the image under a UTF-8 name and one to
look up in other letter case, a copy that nobody may read (the test reads it
from a process that root's privileges do not reach), the image at the start
of a sparse file of more than 4 GiB, whose size needs 64 bits, and one as
large whose resource section lies 3 GiB into the file, where an offset needs
all 32 bits of its low half.
Usage: make_special_files.py DIR GOOD_IMAGE"""
import os
import shutil
import struct
import sys

d, good = sys.argv[1], os.path.abspath(sys.argv[2])
shutil.rmtree(d, ignore_errors=True)
os.makedirs(os.path.join(d, "dir"))
os.mkfifo(os.path.join(d, "fifo"))
for name, target in [("link-good", good), ("link-fifo", "fifo"), ("link-dir", "dir"),
                     ("dangling", "nowhere")]:
    os.symlink(target, os.path.join(d, name))
for name in ["k\u00f6mponent-\u7248\u672c.dll", "delkdo.dll", "no-permission.dll"]:
    shutil.copy(good, os.path.join(d, name))
with open(os.path.join(d, "huge.dll"), "wb") as f:
    f.write(open(good, "rb").read())
    f.truncate((4 << 30) + 4096)
# far.dll: the resource section moved to 3 GiB, the rest as it was.
image = bytearray(open(good, "rb").read())
nt = struct.unpack_from("<I", image, 60)[0]
count, opt_size = struct.unpack_from("<H", image, nt + 6)[0], struct.unpack_from("<H", image, nt + 20)[0]
for at in range(nt + 24 + opt_size, nt + 24 + opt_size + 40 * count, 40):
    if image[at:at + 5] == b".rsrc":
        raw_size, raw = struct.unpack_from("<II", image, at + 16)
        far = 3 << 30
        struct.pack_into("<I", image, at + 20, far)
        with open(os.path.join(d, "far.dll"), "wb") as f:
            f.write(image)
            f.seek(far)
            f.write(image[raw:raw + raw_size])
            f.truncate((4 << 30) + 4096)  # and a size past 32 bits
os.chmod(os.path.join(d, "no-permission.dll"), 0)
