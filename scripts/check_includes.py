#!/usr/bin/env python3
"""The include rules of the source tree, checked from its #include lines.

  engine/ (the core) reaches the file-system folders (every folder of engine/ but batch:
      fat, ntfs, hpfs, ext2) only through the class rows (engine/fs_class.h): it includes
      none of their headers, and never includes engine/batch/, which builds on it;
  a file-system folder includes the core's public headers (not its *_internal.h), never
      another file system's folder nor engine/batch/;
  no include circles in engine/, ui/ and platform/: a file and its header are one unit, and no
      chain of includes leads from a unit back to itself.  Inside one file-system folder the
      engine's files are one component, and so are the units of each of COMPONENTS below
      (objects that reach each other both ways by design): their own circles are their
      business, a circle that takes in any other unit is not;
  ui/, kvutil/, tessmain/ and mover/ include the engine only through its public headers
      (PUBLIC_ENGINE below);
  the layers point one way: platform/ includes no engine, ui or kvutil header, nor the form
      layer (platform/forms/), which builds on it; the engine none of ui/ or kvutil/;
      ui/controls/ nothing of engine/ or the other ui folders; ui/model/ nothing of the
      windows (ui/main/, ui/wizards/, ui/tools/) nor of the form layer; ui/wizards/ nothing of
      ui/main/;
  the form classes reach their toolkit only through the widget set (platform/forms/
      widgetset.h): outside the Qt binding (platform/forms/qt/) only the program start
      (platform/forms/program_start.cpp) includes it, and no product file but the binding's
      includes a Qt header (<Q...>);
  no product file includes a test header (tests/), and tests, fuzz targets and benchmarks
      include test headers from their own root ("tests/engine/ntfs_fixture.h"), so that an
      include of "engine/..." is always the engine's.

Usage: check_includes.py [ROOT]   (ROOT: the source tree, default: this script's parent)
Prints one line per offending include, "path:line: #include "x": rule", and exits 1 when
there is any.
"""
import os
import re
import sys

BATCH = "engine/batch"
# Every other folder of engine/ is a file-system engine's (engine/fat, ntfs, hpfs, ext2, ...);
# found in the tree at each run.
FS_FOLDERS = ()
PRODUCT_ROOTS = ("engine", "ui", "kvutil", "platform", "tessmain", "mover")
TEST_ROOTS = ("tests", "fuzz", "bench")
OUTER_FOLDERS = ("ui", "kvutil", "tessmain", "mover")

# The engine headers the outer folders may include.  Codes come from kvcodes.h: the headers of
# the move and create operations are the engine's own.
PUBLIC_ENGINE = {
    "engine/kvapi.h",
    "engine/kvcodes.h",
    "engine/kvpart.h",
    "engine/uibridge.h",
    "engine/kvpref.h",
    "engine/kvengine.h",
    "engine/kvos.h",
    "engine/kvlib2.h",
    "engine/kvmem.h",
    "engine/kvtable.h",
    "engine/kvreboot.h",
    "engine/kvlimits.h",
    "engine/kverror.h",
    "engine/kvavail.h",
    "engine/boot_services.h",
    "engine/demo_machine.h",
    "engine/batch/kvbatch_build.h",
    "engine/batch/kvbatch_ops.h",
    "engine/batch/kvbatch_format.h",
    "engine/batch/kvbatch_exec.h",
    "engine/batch/kvboot.h",
    "engine/batch/enbtman.h",
    "engine/batch/drvlet.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
QT_INCLUDE = re.compile(r'^\s*#\s*include\s*<(Q[A-Za-z]*(?:/[^>]*)?)>')
# The folders whose units may not form include circles.
CIRCLE_ROOTS = ("engine", "ui", "platform")
QT_BINDING = "platform/forms/qt"
PROGRAM_START = "platform/forms/program_start.cpp"
WINDOWS = ("ui/main/", "ui/wizards/", "ui/tools/")

# Units (a file and its header, by path without the ending) that are one component: objects
# that reach each other both ways by design, a parent owning its children and each child asking
# its parent.  A circle among the units of one of these is theirs; one that takes in any other
# unit breaks the rules.
COMPONENTS = {
    # The form library's classes: the application object, controls, forms, menus, the standard
    # controls and the window services each call the others (as the units of the library they
    # follow do).  Their binding (qt/) is outside.
    "the form classes": (
        "platform/forms/application", "platform/forms/controls", "platform/forms/forms",
        "platform/forms/menus", "platform/forms/stdctrls", "platform/forms/winhooks"),
    # The disk model: the engine root, its drives, their partitions, file systems and plans,
    # the type rows and the edit helpers.  Its bridges, commands and presentation are outside.
    "the disk model": (
        "ui/model/vengine", "ui/model/vdrive", "ui/model/vpartition", "ui/model/vfilesystem",
        "ui/model/vlimits", "ui/model/vfstype", "ui/model/vedit"),
}
SOURCE = (".h", ".cpp", ".S")


def folder_of(path):
    return os.path.dirname(path)


def fs_folder_of(path):
    for folder in FS_FOLDERS:
        if path.startswith(folder + "/"):
            return folder
    return None


def is_core(path):
    return folder_of(path) == "engine"


def read_includes(root, tops=PRODUCT_ROOTS):
    """{path: [(line number, included path)]} for every source file under the folders."""
    found = {}
    for top in tops:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                rows = []
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m:
                            rows.append((number, m.group(1)))
                        elif QT_INCLUDE.match(line):
                            rows.append((number, "<" + QT_INCLUDE.match(line).group(1) + ">"))
                found[rel] = rows
    return found


def resolve(path, included, files):
    """The tree file an include names (from the tree's root, or beside the file), or None."""
    if included in files:
        return included
    beside = os.path.normpath(os.path.join(folder_of(path), included)).replace(os.sep, "/")
    if beside in files:
        return beside
    return None


def rule_of(path, target, included):
    """The rule an include breaks, or None."""
    if included.startswith("<"):
        if not path.startswith(QT_BINDING + "/"):
            return f"only the Qt binding ({QT_BINDING}/) includes a Qt header"
        return None
    if included.startswith("tests/") or target is None and included.split("/")[0] == "tests":
        return "a product file includes a test header"
    if target is None:
        return None
    source_fs = fs_folder_of(path)
    target_fs = fs_folder_of(target)
    if path.startswith("platform/") and target.startswith(("engine/", "ui/", "kvutil/")):
        return "platform/ includes no engine, ui or kvutil header"
    if path.startswith("platform/") and not path.startswith("platform/forms/") and \
            target.startswith("platform/forms/"):
        return "platform/ includes nothing of the form layer (platform/forms/), which builds on it"
    if target.startswith(QT_BINDING + "/") and not path.startswith(QT_BINDING + "/") and \
            path != PROGRAM_START:
        return ("the form classes reach their toolkit only through the widget set "
                f"(platform/forms/widgetset.h); only {PROGRAM_START} installs the Qt one")
    if path.startswith("ui/model/") and target.startswith(WINDOWS + ("platform/forms/",)):
        return ("ui/model/ includes nothing of the windows (ui/main/, ui/wizards/, ui/tools/) "
                "nor of the form layer")
    if path.startswith("ui/wizards/") and target.startswith("ui/main/"):
        return "ui/wizards/ includes nothing of ui/main/"
    if path.startswith("engine/") and target.startswith(("ui/", "kvutil/")):
        return "the engine includes nothing of ui/ or kvutil/"
    if path.startswith("ui/controls/") and (
            target.startswith("engine/") or
            (target.startswith("ui/") and not target.startswith("ui/controls/"))):
        return "ui/controls/ builds on platform/ alone"
    if is_core(path):
        if target_fs is not None:
            return ("the core reaches a file-system folder only through the class rows "
                    "(engine/fs_class.h)")
        if target.startswith(BATCH + "/"):
            return "the core includes nothing of engine/batch/, which builds on it"
    if source_fs is not None:
        if target_fs is not None and target_fs != source_fs:
            return "a file-system folder never includes another file system's headers"
        if target.startswith(BATCH + "/"):
            return "a file-system folder includes nothing of engine/batch/"
        if is_core(target) and target.endswith("_internal.h"):
            return "a file-system folder includes only the core's public headers"
    if path.split("/")[0] in OUTER_FOLDERS and target.startswith("engine/") and \
            target not in PUBLIC_ENGINE:
        return "outside the engine only its public headers are included (see PUBLIC_ENGINE)"
    return None


def unit_of(path):
    """A file and its header are one unit."""
    return os.path.splitext(path)[0]


def own_component(group):
    """A circle among the files of one file-system engine, or among the units of one of
    COMPONENTS: that component's own business."""
    folders = {folder_of(unit) for unit in group}
    if len(folders) == 1 and next(iter(folders)) in FS_FOLDERS:
        return True
    return any(set(group) <= set(units) for units in COMPONENTS.values())


def in_circle_roots(path):
    return path.split("/")[0] in CIRCLE_ROOTS


def circles(edges):
    """The include circles among units: lists of units, each a strongly connected set."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    found = []
    counter = [0]

    def visit(start):
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def file_system_folders(root):
    base = os.path.join(root, "engine")
    if not os.path.isdir(base):
        return ()
    return tuple(sorted(f"engine/{name}" for name in os.listdir(base)
                        if os.path.isdir(os.path.join(base, name)) and f"engine/{name}" != BATCH))


def check(root):
    global FS_FOLDERS
    FS_FOLDERS = file_system_folders(root)
    includes = read_includes(root)
    files = set(includes)
    problems = []
    edges = {}
    where = {}
    for path in sorted(includes):
        for number, included in includes[path]:
            target = resolve(path, included, files)
            rule = rule_of(path, target, included)
            if rule is not None:
                shown = included if included.startswith("<") else f'"{included}"'
                problems.append(f'{path}:{number}: #include {shown}: {rule}')
            if target is not None and unit_of(target) != unit_of(path) and \
                    in_circle_roots(path) and in_circle_roots(target):
                edges.setdefault(unit_of(path), set()).add(unit_of(target))
                where.setdefault((unit_of(path), unit_of(target)), (path, number, included))
    for path, rows in sorted(read_includes(root, TEST_ROOTS).items()):
        for number, included in rows:
            if "/" in included and not included.startswith("tests/") and \
                    os.path.isfile(os.path.join(root, "tests", included)):
                problems.append(f'{path}:{number}: #include "{included}": a test header is '
                                f'included from its own root ("tests/{included}")')
    for group in circles(edges):
        if own_component(group):
            continue
        members = set(group)
        links = [where[(a, b)] for a in group for b in sorted(edges.get(a, ())) if b in members]
        for path, number, included in links:
            problems.append(f'{path}:{number}: #include "{included}": include circle of '
                            f'{", ".join(group)}')
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} include(s) break the rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
