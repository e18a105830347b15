#!/usr/bin/env python3
# depcheck.py: the server folders' dependency check, over the built archives.
# Fails (exit 1) when a folder library
#   - uses a name defined in another folder library that it does not declare
#     in its DEPS;
#   - declares a folder in its DEPS of which it uses nothing;
#   - uses a folder of its own or a higher layer (LAYERS, bottom first), unless
#     that edge is listed in the allowed file (the back-edges still to be
#     turned around);
#   - or the allowed file lists an edge that is not such a use any more, so
#     that the list only ever shrinks.
# A cycle between folders needs a back-edge, so the layer rule forbids cycles;
# the message names the cycles the allowed edges still make.
# Usage: depcheck.py --layers A,B,... --allowed FILE NAME=ARCHIVE:DEP,DEP,... ...
# (CMake passes $<TARGET_FILE:srv_x> and the srv_* names of its DEPS.) Names
# defined in no folder library (lib/, libc, libstdc++) are not its business:
# the link reports those itself.
import argparse, subprocess, sys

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

def short(folder):
    return folder[4:] if folder.startswith('srv_') else folder

def demangled(names, most=5):
    out = subprocess.run(['c++filt'], input='\n'.join(sorted(names)[:most]),
                         capture_output=True, text=True).stdout.split('\n')
    return ', '.join(n for n in out if n) + (' ...' if len(names) > most else '')

def read_allowed(path):
    edges, bad = {}, []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            s = line.split('#', 1)[0].strip()
            if not s:
                continue
            p = [w.strip() for w in s.split('->')]
            if len(p) != 2 or not p[0] or not p[1] or ' ' in p[0] or ' ' in p[1]:
                bad.append(f"{path}:{n}: not a line \"caller -> callee\": {line.strip()}")
            elif (p[0], p[1]) in edges:
                bad.append(f"{path}:{n}: listed twice: {s}")
            else:
                edges[(p[0], p[1])] = n
    return edges, bad

# The strongly connected components of more than one folder, each sorted.
def cycles(nodes, edges):
    succ = {n: sorted(c for (a, c) in edges if a == n) for n in nodes}
    index, low, stack, on, out = {}, {}, [], set(), []
    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v); on.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))
    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(out)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--layers', required=True, help='folders, bottom first, comma-separated')
    ap.add_argument('--allowed', required=True, help='the back-edges still allowed')
    ap.add_argument('folders', nargs='+', help='srv_NAME=ARCHIVE:srv_DEP,...')
    a = ap.parse_args()

    layers = [w for w in a.layers.replace(';', ',').split(',') if w]
    rank = {f: i for i, f in enumerate(layers)}
    libs = {}
    for arg in a.folders:
        name, rest = arg.split('=', 1)
        archive, deps = rest.rsplit(':', 1)
        libs[short(name)] = (archive, {short(d) for d in deps.split(',') if d})

    msgs = []
    for name in sorted(libs):
        if name not in rank:
            msgs.append(f"depcheck: {name} has no place in LAYERS (server/CMakeLists.txt)")
    allowed, bad = read_allowed(a.allowed)
    msgs += ['depcheck: ' + b for b in bad]

    owner, syms = {}, {}
    for name, (archive, _) in sorted(libs.items()):
        d, u = symbols(archive)
        syms[name] = u
        for s in d:
            owner.setdefault(s, name)
    uses = {}   # (caller, callee) -> names
    for name in libs:
        for s in syms[name]:
            o = owner.get(s)
            if o and o != name:
                uses.setdefault((name, o), set()).add(s)

    for (caller, callee), ss in sorted(uses.items()):
        if callee not in libs[caller][1]:
            msgs.append(f"depcheck: {caller} uses {callee} ({demangled(ss)}) without "
                        f"declaring it")
    for name, (_, deps) in sorted(libs.items()):
        for d in sorted(deps):
            if (name, d) not in uses:
                msgs.append(f"depcheck: {name} declares {d} in its DEPS but uses nothing of it")
    back = []
    for (caller, callee), ss in sorted(uses.items()):
        if caller in rank and callee in rank and rank[callee] >= rank[caller]:
            back.append((caller, callee))
            if (caller, callee) not in allowed:
                msgs.append(f"depcheck: {caller} uses {callee} ({demangled(ss)}), which is "
                            f"not below it in LAYERS (server/CMakeLists.txt) and not listed in "
                            f"{a.allowed}")
    for (caller, callee), n in sorted(allowed.items(), key=lambda e: e[1]):
        if (caller, callee) not in uses:
            msgs.append(f"depcheck: {a.allowed}:{n}: {caller} -> {callee} is no longer "
                        f"used: remove the line")
        elif (caller, callee) not in back:
            msgs.append(f"depcheck: {a.allowed}:{n}: {caller} -> {callee} is not a "
                        f"back-edge of LAYERS: remove the line")
    if msgs:
        for m in msgs:
            print(m)
        for comp in cycles(set(libs), set(uses)):
            print(f"depcheck: these folders call each other in a cycle: {' '.join(comp)}")
        return 1
    return 0

sys.exit(main())
