#!/usr/bin/env bash
# Checks the relative links of README.md and of every page under docs/: the file or folder a link names
# must exist, a "#anchor" must name a heading of the page it points at, and every page under docs/ links
# back to the README, which is where a reader starts (headings become anchors as
# GitHub makes them: lower case, punctuation dropped, spaces as hyphens, "-1", "-2" for repeats). Links to
# other sites are not followed. Before the tree, the check is tried on a small fixture with one broken file
# link and one broken anchor, so a check that finds nothing fails too. Prints one line per fault.
# Usage: tests/docs_links_test.sh [source tree] (default: the tree this script sits in). Needs no build.
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os, re, sys, tempfile

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^()\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose(text):
    """The lines of a Markdown text outside fenced code, with inline code spans blanked."""
    out, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            out.append("")
            continue
        out.append("" if fenced else re.sub(r"`[^`]*`", "``", line))
    return out


def heading_anchors(path):
    """The anchors of a page's headings (outside fenced code), as GitHub makes them."""
    seen, found, fenced = {}, set(), False
    for line in open(path, encoding="utf-8").read().split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        m = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(1)).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def pages(root):
    out = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    for here, dirs, files in os.walk(docs):
        dirs.sort()
        out += [os.path.join(here, f) for f in sorted(files) if f.endswith(".md")]
    return [p for p in out if os.path.isfile(p)]


def check(root):
    faults, cache = [], {}
    readme = os.path.normpath(os.path.join(root, "README.md"))
    for page in pages(root):
        back = os.path.normpath(page) == readme
        for number, line in enumerate(prose(open(page, encoding="utf-8").read()), 1):
            for target in LINK.findall(line):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
                    continue  # another site, mail
                path, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                where = f"{os.path.relpath(page, root)}:{number}"
                if not os.path.exists(dest):
                    faults.append(f"{where}: {target}: no such file")
                    continue
                back = back or dest == readme
                if anchor and dest.endswith(".md"):
                    if dest not in cache:
                        cache[dest] = heading_anchors(dest)
                    if anchor not in cache[dest]:
                        faults.append(f"{where}: {target}: no heading with that anchor")
        if not back:
            faults.append(f"{os.path.relpath(page, root)}: no link back to the README")
    return faults


# The fixture: a README and a page that link to each other, with one good link of each kind and one fault
# of each kind; links in code are not links.
with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "docs"))
    with open(os.path.join(tmp, "README.md"), "w") as f:
        f.write("# Top\n\nSee [the page](docs/page.md#what-it-does-not-do-yet) and [gone](docs/gone.md).\n"
                "`[code](docs/nothing.md)`\n```\n[fenced](docs/nothing.md)\n```\n")
    with open(os.path.join(tmp, "docs", "page.md"), "w") as f:
        f.write("# Page\n\n## What it does *not* do (yet)\n\n## `make test`\n\nBack to [top](../README.md#top), "
                "[self](#make-test), [out](https://example.invalid/x), [bad](#nowhere).\n")
    with open(os.path.join(tmp, "docs", "lost.md"), "w") as f:
        f.write("# Lost\n\nSee [the page](page.md).\n")
    got = check(tmp)
    want = ["README.md:3: docs/gone.md: no such file", "docs/lost.md: no link back to the README",
            "docs/page.md:7: #nowhere: no heading with that anchor"]
    if got != want:
        print("docs links: the check itself is wrong on its fixture:", *got, sep="\n  ", file=sys.stderr)
        sys.exit(1)

root = sys.argv[1]
faults = check(root)
for f in faults:
    print(f"docs links: {f}", file=sys.stderr)
if faults:
    print(f"docs links: {len(faults)} fault(s) in the links of README.md and docs/", file=sys.stderr)
    sys.exit(1)
print(f"docs links: every relative link of README.md and docs/ resolves, every page links back ({len(pages(root))} pages)")
PY
