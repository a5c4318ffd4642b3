#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows Installer package of one architecture, as scripts/package
makes it from the zip's tree, and as an administrator deploys it, under
Wine.

The package of build/packages: its tables as msidump writes them (the
summary, the product's properties and fixed UpgradeCode, the two features
and what each installs, the PATH entry and the actions that write it, the
major upgrade and its refusal of a downgrade) and rules of the kind
Windows Installer's validation checks (below, rules()); and the same bytes
from the zip made again.
Then, signed by a throwaway CA with the build's own signing path (the
install that cpack runs signs the images, make_msi.py the packages, both by
scripts/sign_windows.sh), in a fresh Wine prefix: msiexec /i /qn installs
it; a new console finds kestrom-catalog on PATH and checks the PE fixture
product as the build's tool does; the Linux tool's --check --signatures
--trust finds the installed kestrom-catalog.exe and kestrom.dll signed, by
a catalogue that names them (own_catalogue.c: the real one names the
product's files); a package of a higher version upgrades it in place, with
the Development feature too; one of a lower version is refused and changes
nothing; msiexec /x leaves no file, folder, PATH entry or uninstall entry.

Usage: check_msi.py ROOT ARCH WORK_DIR
  ROOT: the checkout, after scripts/package (build/packages, build/mingw32
  or build/mingw64, and build/default's tool); ARCH x86 or x64."""
import glob
import os
import re
import shutil
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, Checks, run

root, arch, work = (sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3]))
root = os.path.abspath(root)
check = Checks(f"check_msi {arch}")
preset = {"x86": "mingw32", "x64": "mingw64"}[arch]
build = os.path.join(root, "build", preset)
version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                    open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
# The packages date their files as scripts/package does.
epoch = run("dpkg-parsechangelog", "-STimestamp", cwd=root).stdout.strip()
env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROM_SIGN_")}
env["SOURCE_DATE_EPOCH"] = epoch
make_msi = os.path.join(root, "scripts", "make_msi.py")

# What an install holds: the "Complete" feature; "Development" adds the
# rest of the zip's tree, but its .debug files.
complete = {"LICENSE", "README.txt", "bin/kestrom-catalog.exe", "bin/kestrom.dll",
            "doc/kestrom-catalog.1.txt", "share/kestrom/kestrom-catalog.schema.json",
            "share/kestrom/fleet.schema.json"}
development = {"include/kestrom.h", "doc/kestrom.3.txt", "lib/kestrom.lib", "lib/kestrom.def",
               "lib/libkestrom.dll.a", "lib/pkgconfig/kestrom.pc",
               "lib/cmake/kestrom/kestromConfig.cmake",
               "lib/cmake/kestrom/kestromConfigVersion.cmake",
               "lib/cmake/kestrom/kestromTargets.cmake",
               "lib/cmake/kestrom/kestromTargets-release.cmake"}
UPGRADE_CODE = {"x86": "{21F87C76-CE7A-52A8-BC95-2BDEDFE0D09E}",
                "x64": "{9D1A753C-AF12-5A89-8807-FBD6941AAC9B}"}[arch]
GUID = re.compile(r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}")


def msi_version(v):
    major, minor, patch, tweak = map(int, v.split("."))
    return f"{major}.{minor}.{patch * 100 + tweak}"


def project_version(number):
    """The project version whose package version has number as its third
    field, of the same major and minor."""
    major, minor = version.split(".")[:2]
    return f"{major}.{minor}.{number // 100}.{number % 100}"


def tables(msi):
    """Every table of msi, by name: its rows as dicts of column to text."""
    out = os.path.join(work, "dump-" + os.path.basename(msi))
    os.makedirs(out, exist_ok=True)
    run("msidump", "-t", "-d", out, msi)
    result = {}
    for idt in glob.glob(os.path.join(out, "*.idt")):
        lines = open(idt, encoding="utf-8", newline="").read().split("\r\n")
        columns = lines[0].split("\t")
        result[os.path.basename(idt)[:-4]] = [dict(zip(columns, line.split("\t")))
                                               for line in lines[3:] if line]
    return result


def installed_path(t, f):
    """The path below INSTALLDIR that File row f installs to."""
    dirs = {d["Directory"]: d for d in t["Directory"]}
    comp = {c["Component"]: c for c in t["Component"]}
    parts = [f["FileName"].split("|")[-1]]
    d = comp[f["Component_"]]["Directory_"]
    while d != "INSTALLDIR":
        parts.insert(0, dirs[d]["DefaultDir"].split("|")[-1])
        d = dirs[d]["Directory_Parent"]
    return "/".join(parts)


# Rules of the kind Windows Installer's validation checks, that the dumped
# tables can be held to.
def rules(t):
    comps = {c["Component"]: c for c in t["Component"]}
    files = {f["File"]: f for f in t["File"]}
    dirs = {d["Directory"]: d for d in t["Directory"]}
    in_features = [fc["Component_"] for fc in t["FeatureComponents"]]
    seq = {a["Action"]: int(a["Sequence"]) for a in t["InstallExecuteSequence"]}
    bits = 256 if arch == "x64" else 0  # msidbComponentAttributes64bit
    media = t["Media"]
    return [
        ("each component has a unique, upper-case GUID",
         all(GUID.fullmatch(c["ComponentId"]) for c in comps.values())
         and len({c["ComponentId"] for c in comps.values()}) == len(comps)),
        ("each component's key path is a file of its own",
         all(files.get(c["KeyPath"], {}).get("Component_") == n for n, c in comps.items())),
        ("each component is in exactly one feature",
         sorted(in_features) == sorted(comps)),
        ("each file's component and each directory's parent exist",
         all(f["Component_"] in comps for f in files.values())
         and all(d["Directory_Parent"] in dirs or d["Directory"] == "TARGETDIR"
                 for d in dirs.values())),
        (f"every component {'is' if bits else 'is not'} 64-bit",
         all(int(c["Attributes"]) & 256 == bits for c in comps.values())),
        ("the files' sequence numbers are 1 to N, all in the one embedded cabinet",
         sorted(int(f["Sequence"]) for f in files.values()) == list(range(1, len(files) + 1))
         and len(media) == 1 and media[0]["Cabinet"].startswith("#")
         and int(media[0]["LastSequence"]) >= len(files)),
        ("the execute sequence is in the standard order",
         seq["CostInitialize"] < seq["FileCost"] < seq["CostFinalize"] < seq["InstallValidate"]
         < seq["RemoveExistingProducts"] < seq["InstallInitialize"]
         < seq["RemoveEnvironmentStrings"] < seq["RemoveFiles"] < seq["InstallFiles"]
         < seq["WriteEnvironmentStrings"] < seq["RegisterProduct"] < seq["InstallFinalize"]
         and len(set(seq.values())) == len(seq)),
        ("every Environment row's component exists",
         all(e["Component_"] in comps for e in t["Environment"])),
    ]


def check_tables(msi, want_version):
    t = tables(msi)
    props = {p["Property"]: p["Value"] for p in t["Property"]}
    summary = {s["PropertyId"]: s["Value"] for s in t["_SummaryInformation"]}
    name = os.path.basename(msi)
    check(props.get("ProductName") == "kestrom"
          and props.get("ProductVersion") == msi_version(want_version)
          and props.get("Manufacturer") == "The kestrom developers"
          and props.get("UpgradeCode") == UPGRADE_CODE
          and GUID.fullmatch(props.get("ProductCode", ""))
          and props.get("ALLUSERS") == "1"
          and props.get("ARPHELPLINK", "").startswith("https://"),
          f"{name}: name, version, publisher, help link, the fixed UpgradeCode, per machine",
          props)
    check(summary.get("7") == ("x64;1033" if arch == "x64" else "Intel;1033")
          and GUID.fullmatch(summary.get("9", "")) and summary["9"] != props.get("ProductCode"),
          f"{name}: the summary's platform and a package code of its own", summary)
    dirs = {d["Directory"]: d for d in t["Directory"]}
    folder = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"
    check(dirs["INSTALLDIR"]["Directory_Parent"] == folder
          and dirs["INSTALLDIR"]["DefaultDir"] == "kestrom",
          f"{name}: installs into [{folder}]kestrom\\", dirs.get("INSTALLDIR"))
    features = {f["Feature"]: f for f in t["Feature"]}
    comps = {c["Component"]: c for c in t["Component"]}
    by_feature = {}
    for fc in t["FeatureComponents"]:
        for f in t["File"]:
            if f["Component_"] == fc["Component_"]:
                by_feature.setdefault(fc["Feature_"], set()).add(installed_path(t, f))
    check(by_feature == {"Complete": complete, "Development": development},
          f"{name}: Complete and Development hold their files, and no .debug file", by_feature)
    check(int(features["Complete"]["Level"]) == 1 and int(features["Development"]["Level"]) > 1
          and props.get("INSTALLLEVEL", "1") == "1",
          f"{name}: Development is off by default", features)
    tool = [f for f in t["File"] if installed_path(t, f) == "bin/kestrom-catalog.exe"]
    env_rows = t["Environment"]
    check(len(env_rows) == 1 and env_rows[0]["Name"] == "=-*PATH" and tool
          and env_rows[0]["Value"] == f"[~];[{comps[tool[0]['Component_']]['Directory_']}]"
          and env_rows[0]["Component_"] == tool[0]["Component_"],
          f"{name}: bin\\ appended to the system PATH with the tool, taken out with it", env_rows)
    upgrade = t["Upgrade"]
    launch = [c for c in t["LaunchCondition"] if "WIX_DOWNGRADE_DETECTED" in c["Condition"]]
    check(sorted(u["ActionProperty"] for u in upgrade if u["UpgradeCode"] == UPGRADE_CODE)
          == ["WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED"]
          and launch and "newer version" in launch[0]["Description"],
          f"{name}: a major upgrade; a downgrade refused with a message", upgrade + launch)
    for what, ok in rules(t):
        check(ok, f"{name}: {what}")


def zip_tree(dest, signer_env=None):
    """The top folder of the build's zip, made afresh by cpack (signed by the
    signer that signer_env gives, if any) and unpacked in dest."""
    shutil.rmtree(dest, ignore_errors=True)
    p = run(os.environ.get("CPACK", "cpack"), "--config", os.path.join(build, "CPackConfig.cmake"),
            "-B", os.path.join(dest, "packages"), env=dict(env, **(signer_env or {})))
    zips = glob.glob(os.path.join(dest, "packages", "*.zip"))
    if check(p.returncode == 0 and len(zips) == 1,
             f"cpack makes the zip{', signed' if signer_env else ''}: {dest}"):
        with zipfile.ZipFile(zips[0]) as z:
            z.extractall(dest)
        return os.path.join(dest, os.path.basename(zips[0])[:-len(".zip")])
    return os.path.join(dest, "none")


def package(tree, out, v, signer_env=None):
    p = run(sys.executable, make_msi, tree, out, "--arch", arch, "--version", v,
            env=dict(env, **(signer_env or {})))
    return p.returncode == 0


# The package scripts/package made, and the same bytes again.
made = os.path.join(root, "build", "packages", f"kestrom-{version}-{arch}.msi")
unsigned = zip_tree(os.path.join(work, "unsigned"))
if check(os.path.exists(made), f"scripts/package made {os.path.basename(made)}"):
    check_tables(made, version)
    again = os.path.join(work, "again.msi")
    check(package(unsigned, again, version)
          and open(again, "rb").read() == open(made, "rb").read(),
          "unsigned: the same bytes from the zip made again")


def openssl(*a):
    p = run("openssl", *a, cwd=ca)
    if p.returncode:
        raise SystemExit(f"openssl {' '.join(a)} failed")


# A throwaway CA, its signer as a PKCS#12 file whose password is in a file.
ca = os.path.join(work, "ca")
os.makedirs(ca)
with open(os.path.join(ca, "ext.cnf"), "w") as f:
    f.write("[root]\nbasicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n"
            "[signer]\nbasicConstraints = critical, CA:false\nkeyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n")
with open(os.path.join(ca, "password"), "w") as f:
    f.write("a pass phrase\n")
openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.csr",
        "-subj", "/CN=Kestrom MSI Test Root/O=Kestrom Tests")
openssl("x509", "-req", "-in", "root.csr", "-signkey", "root.key", "-days", "3650",
        "-extfile", "ext.cnf", "-extensions", "root", "-out", "root.pem")
openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
        "-subj", "/CN=Kestrom MSI Test Signer/O=Kestrom Tests")
openssl("x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey", "root.key",
        "-set_serial", "2", "-days", "3650", "-extfile", "ext.cnf", "-extensions", "signer",
        "-out", "signer.pem")
openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "root.pem",
        "-passout", "file:password", "-out", "signer.p12")
signer = {"KESTROM_SIGN_PKCS12": os.path.join(ca, "signer.p12"),
          "KESTROM_SIGN_PASSWORD_FILE": os.path.join(ca, "password")}
# The other form: the certificates and a key of their own, the key
# encrypted under the same password file.
openssl("pkey", "-in", "signer.key", "-aes256", "-passout", "file:password", "-out", "signer-enc.key")
loose = os.path.join(work, "loose.dll")
shutil.copy(os.path.join(unsigned, "bin", "kestrom.dll"), loose)
p = run("bash", os.path.join(root, "scripts", "sign_windows.sh"), loose,
        env=dict(env, KESTROM_SIGN_CERT=os.path.join(ca, "signer.pem"),
                 KESTROM_SIGN_KEY=os.path.join(ca, "signer-enc.key"),
                 KESTROM_SIGN_PASSWORD_FILE=os.path.join(ca, "password")))
check(p.returncode == 0 and run("osslsigncode", "verify", "-CAfile", os.path.join(ca, "root.pem"),
                                "-in", loose).returncode == 0,
      "sign_windows.sh signs with a certificate and an encrypted key as well")

signed = zip_tree(os.path.join(work, "signed"), signer)
number = int(msi_version(version).split(".")[2])
versions = {"this": version, "next": project_version(number + 1),
            "older": project_version(number - 1)}
msis = {k: os.path.join(work, f"kestrom-{v}-{arch}.msi") for k, v in versions.items()}
check(all(package(signed, msis[k], v, signer) for k, v in versions.items())
      and all(run("osslsigncode", "verify", "-CAfile", os.path.join(ca, "root.pem"), "-in", m)
              .returncode == 0 for m in msis.values()),
      f"signed packages of {', '.join(versions.values())}, verified by osslsigncode")

# A fresh 64-bit prefix of its own, whatever the architecture: a 32-bit
# package goes to Program Files (x86) there, as on 64-bit Windows.
wine64 = shutil.which("wine64") or "/usr/lib/wine/wine64"
prefix = os.path.join(work, "wineprefix")
wine_env = dict(env, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all", DISPLAY="",
                WINEDLLOVERRIDES="mscoree,mshtml=")
program_files = os.path.join(prefix, "drive_c", "Program Files" + (" (x86)" if arch == "x86" else ""))
target = os.path.join(program_files, "kestrom")
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
# Where a package's uninstall entry may be: the native view, or the 32-bit one.
UNINSTALL = [r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
             r"HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall"]


def wine(*a):
    return run(wine64, *a, env=wine_env, quiet=True)


def native(path):
    return "Z:" + path.replace("/", "\\")


def msiexec(*a):
    return wine("msiexec", *a, "/qn").returncode


def system_path():
    """The elements of the machine's PATH, as the registry holds it."""
    m = re.search(r"^\s*PATH\s+REG_\w+\s+(.*)$", wine("reg", "query", ENVIRONMENT, "/v", "PATH").stdout,
                  re.M)
    return m.group(1).strip().split(";") if m else []


def entries():
    """The uninstall entries ("Apps") of kestrom: {value: data}, one each."""
    out = "".join(wine("reg", "query", key, "/s").stdout for key in UNINSTALL)
    found = []
    for key in re.split(r"\r?\n(?=HKEY_)", out):
        values = dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s*(.*?)\s*$", key, re.M))
        if values.get("DisplayName") == "kestrom":
            found.append(values)
    return found


def tree():
    return {os.path.relpath(os.path.join(d, f), target).replace(os.sep, "/")
            for d, _, fs in os.walk(target) for f in fs}


# One session for the whole sequence, as the cross builds' tests have it
# (tests/wine_session.py): no Wine session starting or ending between two
# steps.
session = [sys.executable, os.path.join(root, "tests", "wine_session.py")]
wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
session_args = [wine64, wineserver, os.path.join(work, "wineboot.log")]
check(run(*session, "start", *session_args, env=wine_env).returncode == 0,
      "a Wine session in a fresh prefix")
path_before = system_path()
check(bool(path_before) and msiexec("/i", native(msis["this"])) == 0 and tree() == complete,
      f"msiexec /i {os.path.basename(msis['this'])} /qn installs the Complete feature alone",
      sorted(tree()))
check(any(e.rstrip("\\").endswith(r"\kestrom\bin") for e in system_path()),
      "the system PATH holds its bin folder", system_path())
check(open(os.path.join(target, "README.txt"), "rb").read()
      == open(os.path.join(root, "platform", "README.txt"), "rb").read(),
      "the Windows quick start installed as README.txt")
# A new console: cmd, started afresh, takes its environment from the
# registry, and finds the tool by PATH alone.
fixtures = os.path.join(build, "pe_fixtures", "catalogue")
console = wine("cmd", "/c", f"kestrom-catalog --check {native(fixtures)} & echo status %ERRORLEVEL%")
direct = wine(os.path.join(signed, "bin", "kestrom-catalog.exe"), "--check", native(fixtures))
check(f"{len(ROWS)} files:" in direct.stdout and
      console.stdout.replace("\r\n", "\n") == direct.stdout + f"status {direct.returncode}\n",
      "a new console finds kestrom-catalog on PATH, and --check of a product from it works",
      f"{console.stdout!r}\nwant {direct.stdout!r}")
host_tool = os.path.join(root, "build", "default", "bin", "kestrom-catalog")
catalogue = os.path.join(work, "own_catalogue.so")
built = run(os.environ.get("CC", "cc"), "-shared", "-fPIC", "-fvisibility=hidden",
            f'-DVERSION="{version}"', "-o", catalogue,
            os.path.join(root, "tests", "packages", "own_catalogue.c")).returncode == 0
p = run(host_tool, "--library", catalogue, "--check", os.path.join(target, "bin"), "--signatures",
        "--trust", os.path.join(ca, "root.pem"))
check(built and p.returncode == 0 and p.stdout.count(" signed ") == 2
      and "2 files: 2 pass, 0 fail; versions: 2 ok; signatures: 2 signed" in p.stdout,
      "the tool's own --check --signatures --trust: the installed kestrom-catalog.exe and "
      "kestrom.dll signed", p.stdout + p.stderr)

apps = entries()
check(len(apps) == 1 and apps[0].get("Publisher") == "The kestrom developers"
      and apps[0].get("HelpLink", "").startswith("https://")
      and apps[0].get("DisplayVersion") == msi_version(version),
      "its uninstall entry: name, version, publisher, help link", apps)
upgraded = msiexec("/i", native(msis["next"]), "ADDLOCAL=ALL") == 0
apps = entries()
check(upgraded and tree() == complete | development
      and len(apps) == 1 and apps[0].get("DisplayVersion") == msi_version(versions["next"]),
      f"{versions['next']} upgrades {version} in place, the Development feature with it: "
      "one uninstall entry, the zip's tree but its .debug files", f"{sorted(tree())}\n{apps}")
refused = msiexec("/i", native(msis["older"]))
check(refused != 0 and entries()[0].get("DisplayVersion") == msi_version(versions["next"])
      and tree() == complete | development,
      f"{versions['older']} is refused (status {refused}), and nothing changes")
check(msiexec("/x", native(msis["next"])) == 0 and not os.path.exists(target)
      and not entries() and [e for e in system_path() if e] == [e for e in path_before if e],
      "msiexec /x leaves no file, folder, PATH entry or uninstall entry",
      f"{os.path.exists(target) and sorted(tree())}\n{system_path()}\n{entries()}")
run(*session, "stop", *session_args, env=wine_env)
check.finish()
