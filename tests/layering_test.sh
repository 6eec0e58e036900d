#!/usr/bin/env bash
# Checks that the includes in src/ keep the layering: the platform layer uses nothing of the project, a
# package includes only packages it lists as dependencies (directly or through theirs), and every include
# and dependency follows the rows and arrows of docs/map.md, and nothing outside a package reaches into its
# internal folder. Prints one line per fault and fails on any.
# Usage: tests/layering_test.sh [source tree] (default: the tree this script sits in). Needs no build.
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os, re, sys

root = sys.argv[1]
src = os.path.join(root, "src")
map_file = os.path.join(root, "docs", "map.md")
faults = []


def rel(path):
    return os.path.relpath(path, root)


# Packages: every folder under src/ with a CMakeLists.txt, and what its vaxo_package call lists.
packages = {}  # package path -> {"deps": [...], "test_deps": [...], "file": cmake list}
for here, dirs, files in os.walk(src):
    dirs.sort()
    if "CMakeLists.txt" in files:
        packages[os.path.relpath(here, src)] = {"file": os.path.join(here, "CMakeLists.txt")}
target_of = {p: "vaxo_" + p.replace("/", "_") for p in packages}
package_of_target = {t: p for p, t in target_of.items()}

for pkg, info in packages.items():
    text = "".join(re.sub(r"#.*", "", line) for line in open(info["file"], encoding="utf-8"))
    info["deps"], info["test_deps"] = [], []
    m = re.search(r"\bvaxo_package\s*\(", text)
    if not m:
        continue
    depth, i = 1, m.end()
    while i < len(text) and depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    section = None
    for word in text[m.end():i - 1].split():
        if word in ("DEPS", "TEST_DEPS", "PCH", "HEAVY", "OPTIONS", "PROGRAM", "NO_UNITY"):
            section = word
        elif section in ("DEPS", "TEST_DEPS") and word.startswith("vaxo_"):
            if word not in package_of_target:
                faults.append(f"{rel(info['file'])}: lists {word}, which is no package under src/")
                continue
            info["deps" if section == "DEPS" else "test_deps"].append(package_of_target[word])


def visible(starts):
    """The packages whose headers a package sees: its own, its dependencies and, through DEPS, theirs."""
    seen, todo = set(), list(starts)
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(packages[p]["deps"])
    return seen


def owner(path):
    """The package a file under src/ belongs to: the nearest folder above it that is a package."""
    d = os.path.dirname(os.path.relpath(path, src))
    while d and d not in packages:
        d = os.path.dirname(d)
    return d or None


def internal_root(path):
    """For a path under src/ inside a folder named internal: the folder that holds the deepest such folder,
    the only tree whose files may use what lies inside it. None for a path in no internal folder."""
    parts = os.path.relpath(path, src).split(os.sep)
    inner = [i for i, part in enumerate(parts[:-1]) if part == "internal"]
    return "/".join(parts[:inner[-1]]) if inner else None


def reaches_inside(pkg, other):
    """The internal tree that package `pkg` may not use but `other` lies in; None when `pkg` may use it."""
    root = internal_root(os.path.join(src, other, "x"))
    if root is None or pkg == root or pkg.startswith(root + "/"):
        return None
    return root


# The map: rows of packages with the rows they need, and single arrows between packages.
rows, needs = {}, {}  # row -> [folders]; row -> [rows it needs]
arrows, known = {}, {}  # package -> {packages}: sanctioned arrows; tolerated faults
if not os.path.exists(map_file):
    print(f"{rel(map_file)}: missing", file=sys.stderr)
    sys.exit(1)
bullets, heading = [], ""
for line in open(map_file, encoding="utf-8").read().split("\n"):
    if line.startswith("#"):
        heading = line.lower()
    elif line.startswith("|"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or cells[0] in ("Row", "") or set(cells[0]) <= set("-:"):
            continue
        rows[cells[0]] = re.findall(r"`([^`]+)`", cells[2])
        needs[cells[0]] = [n.strip() for n in cells[3].split(",") if n.strip() not in ("", "-")]
    elif line.startswith("- ") and ("arrows" in heading or "known faults" in heading):
        bullets.append([known if "known faults" in heading else arrows, line])
    elif line.startswith("  ") and bullets:
        bullets[-1][1] += " " + line.strip()
for table, bullet in bullets:
    m = re.match(r"- (.*?) -> (.*?): ", bullet)
    if not m:
        faults.append(f"{rel(map_file)}: cannot read the arrow line \"{bullet}\"")
        continue
    for a in re.findall(r"`([^`]+)`", m.group(1)):
        table.setdefault(a, set()).update(re.findall(r"`([^`]+)`", m.group(2)))
used_known = set()

for row, folders in rows.items():
    for folder in folders:
        if not os.path.isdir(os.path.join(src, folder)):
            faults.append(f"{rel(map_file)}: row {row} names `{folder}`, which is no folder under src/")
    for n in needs[row]:
        if n not in rows:
            faults.append(f"{rel(map_file)}: row {row} needs row {n}, which the table lacks")
for a, bs in [*arrows.items(), *known.items()]:
    for p in [a, *bs]:
        if p not in packages:
            faults.append(f"{rel(map_file)}: the arrow from `{a}` names `{p}`, which is no package under src/")


def tolerated(a, b):
    """A known fault of the map: counted as seen, so that a mended one can be reported."""
    if b in known.get(a, ()):
        used_known.add((a, b))
        return True
    return False


def rows_of(pkg):
    """The rows of a package: those naming the deepest folder that holds it (a folder may sit in two)."""
    best, found = -1, set()
    for row, folders in rows.items():
        for f in folders:
            if pkg == f or pkg.startswith(f + "/"):
                depth = f.count("/") + 1
                if depth > best:
                    best, found = depth, {row}
                elif depth == best:
                    found.add(row)
    return found


reach = {}
for row in rows:
    seen, todo = set(), [row]
    while todo:
        r = todo.pop()
        if r not in seen:
            seen.add(r)
            todo.extend(needs.get(r, []))
    reach[row] = seen

for pkg in packages:
    if not rows_of(pkg):
        faults.append(f"{rel(packages[pkg]['file'])}: package {pkg} is in no row of {rel(map_file)}")


def map_allows(a, b):
    if a == b or b in arrows.get(a, ()):
        return True
    return any(rb in reach[ra] for ra in rows_of(a) for rb in rows_of(b))


def map_rule(a, b):
    ra = ", ".join(sorted(rows_of(a))) or "none"
    rb = ", ".join(sorted(rows_of(b))) or "none"
    return f"belongs to {b} (row {rb}), which {a} (row {ra}) may not use by {rel(map_file)}"


# The dependencies listed in CMake follow the map as the includes do.
for pkg, info in packages.items():
    for dep in info["deps"] + info["test_deps"]:
        if not map_allows(pkg, dep) and not tolerated(pkg, dep):
            faults.append(f"{rel(info['file'])}: lists {target_of[dep]}, which {map_rule(pkg, dep)}")
        inside = reaches_inside(pkg, dep)
        if inside is not None and not tolerated(pkg, dep):
            faults.append(f"{rel(info['file'])}: lists {target_of[dep]}, which is internal to {inside}: only "
                          f"{inside} and the packages beneath it may use it")

include_re = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
test_name = re.compile(r"(^|_)test(_|util|\.)")
for here, dirs, files in os.walk(src):
    dirs.sort()
    for name in sorted(files):
        if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".in")):
            continue
        path = os.path.join(here, name)
        pkg = owner(path)
        if pkg is None:
            continue
        info = packages[pkg]
        is_test = bool(test_name.search(name))
        seen = visible([pkg] + info["deps"] + (info["test_deps"] if is_test else []))
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = include_re.match(line)
                if not m:
                    continue
                header = m.group(1) or m.group(2)
                # Quoted names are looked up beside the file first, then from src/, as the compiler does.
                candidates = ([os.path.join(here, header)] if m.group(1) else []) + [os.path.join(src, header)]
                target = next((c for c in candidates if os.path.isfile(c)), None)
                if target is None:
                    continue  # a system or generated header
                target = os.path.normpath(target)
                other = owner(target)
                where = f"{rel(path)}: includes {header}"
                if pkg.split("/")[0] == "platform" and not os.path.relpath(target, src).startswith("platform/"):
                    faults.append(f"{where}, which is outside src/platform: the platform layer uses nothing of the project")
                    continue
                if other is None or other == pkg:
                    continue
                if tolerated(pkg, other):
                    continue
                inside = internal_root(target)
                if inside is not None and pkg != inside and not pkg.startswith(inside + "/"):
                    faults.append(f"{where}, which is internal to {inside}: only {inside} and the packages beneath "
                                  f"it may include it")
                if other not in seen:
                    listed = "DEPS or TEST_DEPS" if is_test else "DEPS"
                    faults.append(f"{where}, which belongs to {target_of[other]}, not among the {listed} "
                                  f"of {target_of[pkg]} nor theirs")
                if not map_allows(pkg, other):
                    faults.append(f"{where}, which {map_rule(pkg, other)}")

for a, bs in sorted(known.items()):
    for b in sorted(bs - {b for x, b in used_known if x == a}):
        print(f"layering: note: the known fault {a} -> {b} is mended; delete it from {rel(map_file)}",
              file=sys.stderr)
for fault in faults:
    print(fault)
if faults:
    print(f"layering: {len(faults)} fault(s); the rules are in {rel(map_file)}", file=sys.stderr)
    sys.exit(1)
print("layering: the includes and dependencies under src/ follow docs/map.md")
PY
