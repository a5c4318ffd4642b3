#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A host in Python: loads the kestrom library with ctypes and prints each
file name of the catalogue with its version.

    python3 catalogue.py ../build/default/lib/libkestrom.so.1

A library that cannot be loaded, or that is no kestrom library, is said in
one line, with the exit status 2.
"""
import ctypes
import sys

NAME_BUFFER_SIZE = 259  # KESTROM_NAME_BUFFER_SIZE in kestrom.h


def load(path):
    lib = ctypes.CDLL(path)
    lib.getCertFileCount.restype = ctypes.c_int
    lib.getCertFileCount.argtypes = []
    lib.getCertFiles.restype = ctypes.c_int
    lib.getCertFiles.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    lib.getFileVersion.restype = ctypes.c_char_p  # copied into a bytes object at once
    lib.getFileVersion.argtypes = [ctypes.c_char_p]
    return lib


def catalogue(lib):
    """The (name, version) pairs, in catalogue order."""
    n = lib.getCertFileCount()
    buffers = [ctypes.create_string_buffer(NAME_BUFFER_SIZE) for _ in range(n)]
    files = (ctypes.c_char_p * n)(*(ctypes.addressof(b) for b in buffers))
    if lib.getCertFiles(files) != n:
        raise RuntimeError("getCertFiles failed")
    names = [b.value for b in buffers]
    return [(name.decode(), lib.getFileVersion(name).decode()) for name in names]


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "libkestrom.so.1"
    try:
        rows = catalogue(load(path))
    except OSError as e:
        print(f"catalogue.py: cannot load the library: {e}", file=sys.stderr)
        sys.exit(2)
    except (AttributeError, RuntimeError):
        print(f"catalogue.py: {path}: not a kestrom library", file=sys.stderr)
        sys.exit(2)
    for name, version in rows:
        print(name, version)
