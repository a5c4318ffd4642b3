#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog --check --signatures against the same hashing that it
does, `openssl dgst -sha256` over the same files (the same library's SHA-256
code), with `sha256sum` beside it: whole processes timed in one run,
interleaved: the fixture product as it is (unsigned) and signed (every
file, SHA-256, by make_signed.py at build time), and a product of real
size (the same files padded to 200 KiB to 8 MiB, 30 MiB in all, then
signed), each with the system's roots and with --trust, and --check alone
beside them.  The cost of a byte is what the large product takes beyond the
small one, a byte of the difference: kestrom's against openssl dgst's.

Counted under callgrind, which the machine's load does not change: the
fixed cost of the small signed product's first signed file, by step (the
checker's module loaded, libcrypto set up, the roots read, the file
checked), and what a further file costs, of the signer already met (the
signed product, one signer) and of a new signer (OUTDIR/signers, a signer
a file).  A hostile product (each file's signature grown to nearly 16 MiB
past a cap on what a signature holds) bounds time and peak memory.
Prints the tables as Markdown and exits 1 when a goal is missed.
Usage: bench_signatures.py BUILD_DIR"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
tool = os.path.join(build, "bin", "kestrom-catalog")
unsigned = os.path.join(build, "pe_fixtures", "catalogue")
signed_dir = os.path.join(build, "bench", "signed")
signed, large = os.path.join(signed_dir, "product"), os.path.join(signed_dir, "large")
hostile = os.path.join(signed_dir, "hostile")
signers = os.path.join(signed_dir, "signers")
# Within every cap: 16 MiB of signatures a file, of certificates of
# millions of extensions, a CRL and 8 entries; a CRL of 760,000 entries
# alone; and the product of real size with 8 entries of 8 digest
# algorithms, and with 2.
worst, crl = os.path.join(signed_dir, "worst"), os.path.join(signed_dir, "crl")
digests, two = os.path.join(signed_dir, "digests"), os.path.join(signed_dir, "two")
trust = os.path.join(signed_dir, "trust.pem")

if not os.path.isdir(signers):
    print(f"bench_signatures: {signers} is missing (openssl or osslsigncode not found?)",
          file=sys.stderr)
    sys.exit(1)


def files(d):
    return [os.path.join(d, n) for n in sorted(os.listdir(d))]


def commands(d):
    return {"sha256sum": ["sha256sum", *files(d)],
            "openssl dgst": ["openssl", "dgst", "-sha256", *files(d)],
            "--check": [tool, "--check", d, "-q"],
            "system roots": [tool, "--check", d, "--signatures", "-q"],
            "--trust": [tool, "--check", d, "--signatures", "--trust", trust, "-q"]}


def medians(products, rounds):
    """Median milliseconds of each product's commands, interleaved so that
    none gains from running early or late."""
    times = {(p, k): [] for p, d in products.items() for k in commands(d)}
    for _ in range(rounds):
        for p, d in products.items():
            for k, cmd in commands(d).items():
                start = time.perf_counter()
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[p, k].append(time.perf_counter() - start)
    return {k: statistics.median(v) * 1e3 for k, v in times.items()}


def callgrind(d, *names, trust_roots=True, signatures=True):
    """The instructions of --check over d (--signatures --trust unless not),
    on its files named (all with none), in all and inclusive of each
    function of STEPS, under callgrind; None without valgrind."""
    with tempfile.TemporaryDirectory() as t:
        out = os.path.join(t, "callgrind.out")
        cmd = [tool, "--check", d, "-q", *(["--signatures"] if signatures else []),
               *(["--trust", trust] if signatures and trust_roots else []), *names]
        p = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        m = re.search(r"Collected : (\d+)", p.stderr)
        if not m:
            return None
        a = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                           capture_output=True, text=True).stdout
    steps = {}
    for line in a.splitlines():
        # "  3,298,487 (32.59%)  ./dlfcn/dlopen.c:dlopen@@GLIBC_2.34 [libc.so.6]"
        f = re.match(r"\s*([\d,]+) \(", line)
        for name in STEPS:
            if f and re.search(rf"[:\s]{re.escape(name)}[@(\s]", line):
                steps[name] = max(steps.get(name, 0), int(f.group(1).replace(",", "")))
    return int(m.group(1)), steps


# The steps of a first signed file, each a function whose instructions
# callgrind counts with all that it calls: the loader's, the checker module's
# entry points, and within its check the libcrypto calls that cost most.
STEPS = {"dlopen": "libraries loaded: the catalogue's, the checker's module, libcrypto",
         "kestromSignaturesTrust": "the --trust roots read",
         "kestromSignaturesCheck": "the file checked, the steps below included",
         "d2i_X509": "- certificates parsed",
         "OSSL_DECODER_CTX_new_for_pkey": "- of it, their keys' decoders set up",
         "X509_verify_cert": "- chains built and verified",
         "EVP_DigestVerify": "- the signer's signature verified",
         "kestrom::hashImage": "- the image digest"}


def bounded(d, rounds):
    """The median seconds and the largest peak RSS (MiB) of --check
    --signatures over d."""
    seconds, peak = [], 0
    for _ in range(rounds):
        start = time.perf_counter()
        child = subprocess.Popen([tool, "--check", d, "--signatures", "-q"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        seconds.append(time.perf_counter() - start)
        peak = max(peak, usage.ru_maxrss / 1024)
    return statistics.median(seconds), peak


ms = medians({"unsigned": unsigned, "signed": signed}, 101)
ms.update(medians({"large": large, "8 digest algorithms": digests, "2 digest algorithms": two}, 21))
print("| product | sha256sum | openssl dgst -sha256 | --check | --signatures, system roots "
      "| --signatures --trust | --trust / openssl dgst |")
print("|---|---:|---:|---:|---:|---:|---:|")
for p in ("unsigned", "signed", "large", "8 digest algorithms", "2 digest algorithms"):
    print(f"| {p} | {ms[p, 'sha256sum']:.2f} ms | {ms[p, 'openssl dgst']:.2f} ms "
          f"| {ms[p, '--check']:.2f} ms | {ms[p, 'system roots']:.2f} ms | {ms[p, '--trust']:.2f} ms "
          f"| {ms[p, '--trust'] / ms[p, 'openssl dgst']:.2f}x |")

# A byte's cost: what the large product takes beyond the small signed one,
# over the bytes it has beyond it; the start-up of a process and the fixed
# work of a run cancel out.
extra = sum(map(os.path.getsize, files(large))) - sum(map(os.path.getsize, files(signed)))
per_byte = {k: (ms["large", k] - ms["signed", k]) * 1e6 / extra
            for k in ("sha256sum", "openssl dgst", "system roots", "--trust")}
print()
print("| a byte beyond the small product | sha256sum | openssl dgst -sha256 "
      "| --signatures, system roots | --signatures --trust |")
print("|---|---:|---:|---:|---:|")
print("| time | " + " | ".join(f"{per_byte[k]:.3f} ns" for k in per_byte) + " |")

goals = []
goals.append(("a byte, --signatures --trust / openssl dgst -sha256",
              per_byte["--trust"] / per_byte["openssl dgst"], 1.1, "x"))
goals.append(("a byte, --signatures with system roots / openssl dgst -sha256",
              per_byte["system roots"] / per_byte["openssl dgst"], 1.1, "x"))
hostile_seconds, hostile_peak = bounded(hostile, 5)
hostile_files = f"hostile product ({len(os.listdir(hostile))} files of 16 MiB)"
goals.append((f"{hostile_files}, time", hostile_seconds, 2.0, " s"))
goals.append((f"{hostile_files}, peak RSS", hostile_peak, 100.0, " MiB"))
for name, d in (("within the caps", worst), ("of a CRL of 760,000 entries", crl)):
    seconds, peak = bounded(d, 5)
    goals.append((f"hostile product {name}, time", seconds, 2.0, " s"))
    goals.append((f"hostile product {name}, peak RSS", peak, 100.0, " MiB"))
goals.append(("product of 30 MiB, 8 digest algorithms / 1", ms["8 digest algorithms", "--trust"] / ms["large", "--trust"],
              2.0, "x"))
goals.append(("--check alone, signed / unsigned product", ms["signed", "--check"] / ms["unsigned", "--check"],
              1.25, "x"))
if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
    first = sorted(os.listdir(signed))[0]
    alone = callgrind(signed, first, signatures=False)
    one = callgrind(signed, first)
    if alone and one:
        print()
        print(f"The small signed product's first signed file ({first}), --trust, under callgrind:")
        print()
        print("| step | instructions |")
        print("|---|---:|")
        print(f"| --check alone, the same file | {alone[0] / 1e6:.2f} M |")
        for name, what in STEPS.items():
            if name in one[1]:
                print(f"| {what} (`{name}`) | {one[1][name] / 1e6:.2f} M |")
        print(f"| --check --signatures --trust in all | {one[0] / 1e6:.2f} M |")
    for what, d, most in (("of the signer already met", signed, 1.0),
                          ("of a new signer", signers, 2.5)):
        one, every = callgrind(d, sorted(os.listdir(d))[0]), callgrind(d)
        if one and every:
            goals.append((f"instructions a signed file beyond the first, {what}",
                          (every[0] - one[0]) / (len(os.listdir(d)) - 1) / 1e6, most, " M"))
else:
    print("\nbench_signatures: valgrind not found: the instructions are not counted", file=sys.stderr)

ok = True
print()
print("| goal | measured | at most | |")
print("|---|---:|---:|---|")
for what, measured, most, unit in goals:
    met = measured <= most
    ok = ok and met
    print(f"| {what} | {measured:.2f}{unit} | {most:.2f}{unit} | {'met' if met else 'MISSED'} |")
sys.exit(0 if ok else 1)
