#!/usr/bin/env python3
"""The functions the MinGW-w64 headers declare only for Windows versions after XP.

    xp-api-newer-names.py [--include DIR] [--cxx COMPILER]
        prints them, sorted, one a line
    xp-api-newer-names.py --check LIST_DIR [--include DIR] [--cxx COMPILER]
        exit 1 if an XP export list holds one of them that its README does not keep
        (or names as removed), or if the README keeps a name no longer derived

The headers are run through the compiler's own preprocessor (-fdirectives-only, so #if,
#include and the version macros are evaluated as any program sees them and the declarations
stay as written) once for XP SP3 (_WIN32_WINNT 0x0501, NTDDI_VERSION 0x05010300) and once for
each later version. A function is "newer" when a later version's headers declare it and the
XP headers never mention it at all: one declared both inside and outside a version guard is
not. Every user-mode header goes into one translation unit, every kernel-mode one (ddk/) into
another; _WIN32_IE is the same in every run, so only the Windows version differs.
"""
import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

XP = ("0x0501", "0x05010300")
LATER = (("0x0502", "0x05020200"), ("0x0600", "0x06000100"), ("0x0601", "0x06010000"),
         ("0x0602", "0x06020000"), ("0x0603", "0x06030000"), ("0x0A00", "0x0A00000B"))

# A function declaration as the headers write it: a calling convention, or an STDAPI-style macro,
# then the name and its "(".
CALLING = (r"WINAPI|WINAPIV|NTAPI|APIENTRY|CALLBACK|WSAAPI|PASCAL|SEC_ENTRY|WINGDIPAPI|"
           r"STDAPICALLTYPE|STDAPIVCALLTYPE|FASTCALL|DDKAPI|DDKFASTAPI|DDKCDECLAPI|"
           r"__stdcall|__cdecl|__fastcall")
STDAPI = r"STDAPI|STDAPIV|LWSTDAPI|LWSTDAPIV|SHSTDAPI|SHDOCAPI|WINOLEAPI|WINOLEAUTAPI|THEMEAPI"
DECLARATION = re.compile(r"\b(?:(?:%s)|(?:%s)(?:_\s*\([^()]*\))?)\s+([A-Za-z_]\w*)\s*\(" % (CALLING, STDAPI))
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def code_of(text):
    """The preprocessed text without comments and directive lines (defines, line markers)."""
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n") or " ", text)
    out, in_directive = [], False
    for line in text.split("\n"):
        if in_directive or line.lstrip().startswith("#"):
            in_directive = line.endswith("\\")
            continue
        out.append(line)
    return "\n".join(out)


def declared(code):
    """Names declared as functions (a typedef of a function type is not one)."""
    names = set()
    for m in DECLARATION.finditer(code):
        start = max(code.rfind(";", 0, m.start()), code.rfind("{", 0, m.start()), code.rfind("}", 0, m.start()))
        if not re.search(r"\btypedef\b", code[start + 1:m.start()]):
            names.add(m.group(1))
    return names


def stopped_at(stderr):
    """The line of the unit whose header a fatal error stopped the preprocessor in, or None."""
    lines = stderr.split("\n")
    for i, line in enumerate(lines):
        if "fatal error" in line:
            for where in (lines[i - 1] if i else "", line):
                m = re.search(r"<stdin>:(\d+):", where)
                if m:
                    return int(m.group(1))
            raise RuntimeError("the preprocessor stopped outside the unit: " + line)
    return None


def preprocess(cxx, unit, headers, include, version):
    """The unit's headers through the preprocessor, and the headers it kept. A header it stops on (one
    that only another header may include, or that needs headers we have not) is dropped and the unit
    runs again."""
    winnt, ntddi = version
    flags = ["-D_WIN32_WINNT=" + winnt, "-DWINVER=" + winnt, "-DNTDDI_VERSION=" + ntddi, "-D_WIN32_IE=0x0A00"]
    if unit == "kernel":
        flags.append("-I" + os.path.join(include, "ddk"))
    headers = list(headers)
    while True:
        source = "".join("#include <%s>\n" % h for h in headers)
        run = subprocess.run([cxx, "-x", "c++", "-E", "-fdirectives-only", "-nostdinc", "-isystem", builtin(cxx),
                              "-isystem", include] + flags + ["-"],
                             input=source, capture_output=True, text=True, errors="replace")
        stop = stopped_at(run.stderr)
        if stop is None:
            if not run.stdout:
                raise RuntimeError("the preprocessor gave nothing for the %s headers: %s" % (unit, run.stderr[-2000:]))
            return run.stdout, headers
        del headers[stop - 1]


def builtin(cxx):
    """The compiler's own header folder (stddef.h, the intrinsics), the only one besides the given headers."""
    run = subprocess.run([cxx, "-print-file-name=include"], capture_output=True, text=True, check=True)
    return run.stdout.strip()


def units(include):
    """The headers of each unit: windows.h first, as programs include it; for the kernel the driver's
    own first (ntifs.h, ntddk.h), then the rest of ddk/ and the kernel-streaming headers."""
    def present(names, folder=include):
        return [h for h in names if os.path.isfile(os.path.join(folder, h))]
    user = sorted(h for h in os.listdir(include) if h.endswith(".h") and h != "windows.h")
    found = {"user": present(["windows.h"]) + user}
    ddk = os.path.join(include, "ddk")
    if os.path.isdir(ddk):
        first = present(["ntifs.h", "ntddk.h"], ddk)
        rest = sorted(h for h in os.listdir(ddk) if h.endswith(".h") and h not in first)
        found["kernel"] = first + rest + present(["ks.h", "ksmedia.h"])
    return found


def newer_names(include, cxx):
    """The newer names, and the headers left out of a unit in some run."""
    on_xp, later, left_out = set(), set(), set()
    for unit, headers in units(include).items():
        # XP's run first: the later ones start from the headers it kept
        text, kept = preprocess(cxx, unit, headers, include, XP)
        on_xp |= set(IDENTIFIER.findall(code_of(text)))
        left_out |= set(headers) - set(kept)
        with ThreadPoolExecutor(max_workers=min(len(LATER), os.cpu_count() or 1)) as pool:
            for text, kept_later in pool.map(lambda version: preprocess(cxx, unit, kept, include, version), LATER):
                later |= declared(code_of(text))
                left_out |= set(kept) - set(kept_later)
    return later - on_xp, left_out


def readme_names(readme, heading):
    """(dll, name) of each row of the table under the README's heading."""
    rows, inside = [], False
    with open(readme) as f:
        for line in f:
            if line.startswith("#"):
                inside = line.strip("# \n") == heading
                continue
            m = re.match(r"^\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|", line) if inside else None
            if m:
                rows.append((m.group(1), m.group(2)))
    return rows


def check(listdir, newer):
    lists = {}
    for name in sorted(os.listdir(listdir)):
        if name.endswith(".txt"):
            with open(os.path.join(listdir, name)) as f:
                lists[name[:-4]] = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    readme = os.path.join(listdir, "README.md")
    kept = readme_names(readme, "Kept though the headers declare them only after XP")
    removed = readme_names(readme, "Removed by hand")
    if not kept or not removed:
        print("FAIL: %s has no table of kept or of removed names" % readme)
        return 1
    faults = []
    for dll, name in kept:
        if dll not in lists or name not in lists[dll]:
            faults.append("KEPT BUT NOT LISTED: %s!%s" % (dll, name))
        if name not in newer:
            faults.append("KEPT BUT NOT NEWER: %s!%s (the headers now declare it for XP: drop its row)" % (dll, name))
    for dll, name in removed:
        if dll not in lists:
            faults.append("NO LIST FOR REMOVED NAME: %s!%s" % (dll, name))
        elif name in lists[dll]:
            faults.append("REMOVED BUT LISTED: %s!%s" % (dll, name))
    kept = set(kept)
    for dll in sorted(lists):
        for name in sorted(lists[dll] & newer):
            if (dll, name) not in kept:
                faults.append("NEWER THAN XP: %s!%s" % (dll, name))
    for f in faults:
        print(f)
    if faults:
        print("FAIL: %d fault(s) in the XP export lists" % len(faults))
        return 1
    print("OK: the lists hold none of the %d names the headers declare only after XP, but the %d kept"
          % (len(newer), len(kept)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--include", default="/usr/share/mingw-w64/include")
    parser.add_argument("--cxx", default="i686-w64-mingw32-g++")
    parser.add_argument("--check", metavar="LIST_DIR")
    args = parser.parse_args()
    try:
        newer, left_out = newer_names(args.include, args.cxx)
    except (OSError, RuntimeError) as e:
        print("error: %s" % e, file=sys.stderr)
        return 2
    if left_out:
        print("note: the preprocessor stops on these headers, left out: %s" % " ".join(sorted(left_out)), file=sys.stderr)
    if args.check:
        return check(args.check, newer)
    for name in sorted(newer):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
