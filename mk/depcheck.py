#!/usr/bin/env python3
# depcheck.py: fails when a server folder library uses a name defined in
# another folder library that it does not declare as a direct dependency.
# Usage: depcheck.py NAME=ARCHIVE:DEP,DEP,... [NAME=ARCHIVE:...]...
# (CMake passes $<TARGET_FILE:srv_x> and the srv_* names of its
# LINK_LIBRARIES.) Names defined in no folder library (lib/, libc,
# libstdc++) are not its business: the link reports those itself.
import subprocess, sys

def symbols(archive):
    defined, undefined = set(), set()
    out = subprocess.run(['nm', '--defined-only', '-g', archive],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if len(p) == 3 and p[1] not in 'UwvW':   # weak/template copies are everyone's
            defined.add(p[2])
    out = subprocess.run(['nm', '-u', archive], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if len(p) == 2 and p[0] == 'U':
            undefined.add(p[1])
    return defined, undefined - defined

libs = {}
for arg in sys.argv[1:]:
    name, rest = arg.split('=', 1)
    archive, deps = rest.split(':', 1)
    libs[name] = (archive, {d for d in deps.split(',') if d})
owner = {}
syms = {}
for name, (archive, _) in libs.items():
    d, u = symbols(archive)
    syms[name] = u
    for s in d:
        owner.setdefault(s, name)
bad = 0
for name, (_, deps) in sorted(libs.items()):
    missing = {}
    for s in syms[name]:
        o = owner.get(s)
        if o and o != name and o not in deps:
            missing.setdefault(o, []).append(s)
    for o, ss in sorted(missing.items()):
        names = subprocess.run(['c++filt'], input='\n'.join(sorted(ss)[:5]),
                               capture_output=True, text=True).stdout.split('\n')
        print(f"depcheck: {name} uses {o} ({', '.join(n for n in names if n)}"
              f"{' ...' if len(ss) > 5 else ''}) without declaring it")
        bad = 1
sys.exit(bad)
