#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes a root file system that holds only what a package build may use:
the Essential packages, build-essential, and the Build-Depends of
debian/control (evaluated for the given build profiles), with everything
they depend on, as installed on this machine. A package build chrooted there
fails where it needs a package that debian/control does not name.

The files are hard links to this machine's own (the tree costs seconds, not
a debootstrap); /etc and the dpkg database are copies, and whoever chroots
there must mount /usr read-only, so nothing the build does reaches the
machine's files. The dpkg status holds only these packages, so that
dpkg-checkbuilddeps and dpkg-shlibdeps inside see what a fresh root with
these packages would show.

    build-root.py ROOT CONTROL-FILE [PROFILE,...]

Run again on the same ROOT with more profiles, it adds what they pull in.
Prints the number of packages and files.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

DPKG = Path("/var/lib/dpkg")


def installed():
    """{name: [entry]} of installed packages, an entry a dict with the
    binary name (name:arch where dpkg says so), provides and dependencies."""
    fmt = "${binary:Package}\t${Package}\t${Essential}\t${db:Status-Abbrev}\t${Provides}\t" \
          "${Pre-Depends}\t${Depends}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f", fmt], capture_output=True, text=True,
                         check=True).stdout
    by_name, provided = {}, {}
    for line in out.splitlines():
        binary, name, essential, status, provides, pre, deps = line.split("\t")
        if not status.startswith("ii"):
            continue
        entry = {"binary": binary, "name": name, "essential": essential == "yes",
                 "depends": ", ".join(d for d in (pre, deps) if d)}
        by_name.setdefault(name, []).append(entry)
        for p in provides.split(","):
            p = bare(p)
            if p:
                provided.setdefault(p, []).append(entry)
    return by_name, provided


def bare(relation):
    """The package name of one relation: no version, arch list, profile or
    arch qualifier."""
    relation = re.sub(r"\([^)]*\)|\[[^\]]*\]|<[^>]*>", "", relation).strip()
    return relation.split(":", 1)[0]


def profiles_allow(relation, active):
    """A relation's <...> restriction lists: any list whose terms all hold."""
    lists = re.findall(r"<([^>]*)>", relation)
    if not lists:
        return True
    for terms in lists:
        if all((t[1:] not in active) if t.startswith("!") else (t in active) for t in terms.split()):
            return True
    return False


def build_depends(control, active):
    text = Path(control).read_text()
    source = text.split("\n\n", 1)[0]
    field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", source, re.M)
    out = []
    for relation in field.group(1).replace("\n", " ").split(","):
        if relation.strip() and profiles_allow(relation, active):
            out.append(relation)
    return out


def closure(seeds, by_name, provided):
    """The installed packages that the seed relations need, through Depends
    and Pre-Depends: for an alternative the first one installed, for a
    virtual package its first provider."""
    chosen, todo = {}, list(seeds)
    while todo:
        relation = todo.pop()
        entry = None
        for alternative in relation.split("|"):
            name = bare(alternative)
            candidates = by_name.get(name) or provided.get(name)
            if candidates:
                entry = candidates[0]
                break
        if entry is None:
            raise SystemExit(f"build-root: nothing installed satisfies '{relation.strip()}'")
        if entry["binary"] not in chosen:
            chosen[entry["binary"]] = entry
            todo.extend(d for d in entry["depends"].split(",") if d.strip())
    return chosen


def list_file(binary):
    for name in (binary, binary.split(":")[0]):
        p = DPKG / "info" / f"{name}.list"
        if p.exists():
            return p
    return None


def place(path, root, copy):
    """Puts one path of this machine into the root: directories made,
    symbolic links copied, regular files linked (or copied)."""
    target = Path(root + path)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return 0
    if os.path.lexists(target):
        return 0
    target.parent.mkdir(parents=True, exist_ok=True)
    if os.path.isdir(path) and not os.path.islink(path):
        target.mkdir(exist_ok=True)
        os.chmod(target, st.st_mode & 0o7777)
        return 0
    if os.path.islink(path):
        os.symlink(os.readlink(path), target)
        return 1
    if not os.path.isfile(path):
        return 0
    if copy:
        shutil.copy2(path, target)
    else:
        try:
            os.link(path, target)
        except OSError:
            shutil.copy2(path, target)
    return 1


def canonical(path):
    head, tail = os.path.split(path)
    return os.path.join(os.path.realpath(head), tail)


def generated_files(chosen, root):
    owned, dirs = set(), set()
    for lst in (DPKG / "info").glob("*.list"):
        mine = lst.name[:-5] in chosen or lst.name[:-5].split(":")[0] in \
            {c["name"] for c in chosen.values()}
        for path in lst.read_text(errors="replace").splitlines():
            real = canonical(path)
            owned.add(real)
            if mine and real.startswith("/usr/lib/") and real.count("/") >= 4 and \
                    os.path.isdir(real) and not os.path.islink(real):
                dirs.add(real)
    count = 0
    for d in dirs:
        for name in os.listdir(d):
            path = f"{d}/{name}"
            if path not in owned and os.path.isfile(path) and not name.endswith(".pyc"):
                count += place(path, root, copy=True)
    return count


def main():
    root, control = sys.argv[1], sys.argv[2]
    active = set(sys.argv[3].split(",")) if len(sys.argv) > 3 and sys.argv[3] else set()
    by_name, provided = installed()
    seeds = build_depends(control, active) + ["build-essential"]
    seeds += [e["name"] for entries in by_name.values() for e in entries if e["essential"]]
    chosen = closure(seeds, by_name, provided)

    root = os.path.abspath(root)
    os.makedirs(root, exist_ok=True)
    # The merged-/usr links at the top (/bin -> usr/bin, ...) belong to no
    # package.
    for top in os.listdir("/"):
        if os.path.islink("/" + top) and not os.path.lexists(f"{root}/{top}"):
            os.symlink(os.readlink("/" + top), f"{root}/{top}")
            os.makedirs(os.path.join(root, os.path.realpath("/" + top).lstrip("/")), exist_ok=True)
    diversions = {}
    lines = (DPKG / "diversions").read_text().splitlines() if (DPKG / "diversions").exists() else []
    for i in range(0, len(lines) - 2, 3):
        diversions[lines[i]] = lines[i + 1]
    files = 0
    for binary in chosen:
        lst = list_file(binary)
        if lst is None:
            continue
        for path in lst.read_text().splitlines():
            if not path or path == "/.":
                continue
            copy = path.startswith(("/etc/", "/var/"))
            files += place(path, root, copy)
            if path in diversions:
                files += place(diversions[path], root, copy)
        # The file list and the rest of the package's control data (its
        # .shlibs and .symbols feed dpkg-shlibdeps).
        os.makedirs(f"{root}/var/lib/dpkg/info", exist_ok=True)
        for info in lst.parent.glob(lst.name[:-len("list")] + "*"):
            shutil.copy2(info, f"{root}/var/lib/dpkg/info/{info.name}")
    # What the packages' maintainer scripts made and no package lists, such
    # as graphviz's plugin configuration: files nobody owns in the library
    # directories of these packages (below /usr/lib, two levels down).
    files += generated_files(chosen, root)
    # What no package lists: the accounts, the alternatives' links, the
    # loader's and dpkg's own state, the vendor (Debian) whose build flags
    # carry the hardening.
    for path in ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/nsswitch.conf",
                 "/etc/hosts", "/etc/ld.so.conf", "/etc/dpkg/origins/default"):
        place(path, root, copy=True)
    for d in ("/etc/alternatives", "/var/lib/dpkg/alternatives", "/etc/ld.so.conf.d"):
        if os.path.isdir(d):
            for name in os.listdir(d):
                place(f"{d}/{name}", root, copy=True)
    for name in ("arch", "diversions", "statoverride"):
        if (DPKG / name).exists():
            shutil.copy2(DPKG / name, f"{root}/var/lib/dpkg/{name}")
    os.makedirs(f"{root}/var/lib/dpkg/updates", exist_ok=True)
    os.makedirs(f"{root}/var/lib/dpkg/triggers", exist_ok=True)
    # This machine has one architecture (a foreign one would need its
    # packages told apart by name:arch here too).
    names = {entry["name"] for entry in chosen.values()}
    kept = []
    for para in (DPKG / "status").read_text().split("\n\n"):
        m = re.search(r"^Package: (\S+)", para, re.M)
        if m and m.group(1) in names and re.search(r"^Status: install ok installed", para, re.M):
            kept.append(para.strip("\n"))
    Path(f"{root}/var/lib/dpkg/status").write_text("\n\n".join(kept) + "\n")
    for d, mode in (("tmp", 0o1777), ("proc", 0o555), ("dev", 0o755), ("sys", 0o555), ("run", 0o755),
                    ("root", 0o700), ("src", 0o755), ("out", 0o755)):
        os.makedirs(f"{root}/{d}", exist_ok=True)
        os.chmod(f"{root}/{d}", mode)
    subprocess.run(["ldconfig", "-r", root], check=False)
    print(f"build-root: {len(chosen)} packages, {files} files in {root}")


if __name__ == "__main__":
    main()
