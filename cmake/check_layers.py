#!/usr/bin/env python3
"""Checks that dependencies between modules run one way.

A module is a directory holding a library (or the program); its files are those below it that
belong to no deeper module. The build records every library's directory and its korvalen
dependencies in a graph file (one line per library: name, directory, dependencies). This script
fails when
  - a library names a korvalen dependency that is no library of the build,
  - a module depends on a module of a higher layer,
  - the module graph or the graph of libraries has a cycle,
  - a source outside tests/ and testing/ includes a header of a module that is not among its
    module's declared dependencies (directly or through them),
  - a module declares a dependency that none of its sources includes.

usage: check_layers.py SOURCE_DIR GRAPH_FILE
"""

import os
import re
import sys

# Lowest first; every top-level folder is one layer. A module may depend on modules of its own
# layer and of the layers below.
LAYERS = (
    ("base", ("korvalen-base",)),
    ("core", ("korvalen-core",)),
    ("runtimes", ("korvalen-runtime",)),
    ("program", ("korvalen-cli",)),
)

SOURCE_ROOTS = ("korvalen-base", "korvalen-core", "korvalen-runtime", "korvalen-cli")
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cpp.in")
SKIPPED_DIRS = {"tests", "testing"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:korvalen-base|korvalen-core|korvalen-runtime|korvalen-cli)/[^"]+)"')


def read_graph(path):
    """Returns {target: (module dir, [dependency targets])}."""
    targets = {}
    with open(path, encoding="utf-8") as graph:
        for line in graph:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2 or not fields[0]:
                continue
            deps = [d for d in (fields[2].split(",") if len(fields) > 2 else []) if d]
            targets[fields[0]] = (fields[1], deps)
    return targets


def layer_of(module):
    best, best_length = None, -1
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if (module == prefix or module.startswith(prefix + "/")) and len(prefix) > best_length:
                best, best_length = index, len(prefix)
    return best


def module_of(path, modules):
    """The deepest module directory holding `path` (a file or directory, relative), or None."""
    parts = path.split("/")
    for length in range(len(parts), 0, -1):
        candidate = "/".join(parts[:length])
        if candidate in modules:
            return candidate
    return None


def find_cycle(graph):
    """One cycle of `graph` ({node: set of nodes}) as a list of nodes, first repeated last, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                # Told from its smallest member, so that one cycle always reads the same.
                ring = stack[stack.index(nxt):]
                start = ring.index(min(ring))
                ring = ring[start:] + ring[:start]
                return ring + [ring[0]]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def closure(graph, start):
    seen = set()
    pending = list(graph.get(start, ()))
    while pending:
        node = pending.pop()
        if node in seen:
            continue
        seen.add(node)
        pending.extend(graph.get(node, ()))
    return seen


def scan_sources(source_dir, modules):
    """Yields (file, module or None) for every source outside tests/ and testing/."""
    for root in SOURCE_ROOTS:
        top = os.path.join(source_dir, root)
        for directory, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), source_dir).replace(os.sep, "/")
                yield path, module_of(path, modules)


def includes_of(source_dir, path, modules):
    """Yields (line number, included path, its module or None) for each korvalen include of `path`."""
    with open(os.path.join(source_dir, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                included = match.group(1)
                yield number, included, module_of(included.rsplit("/", 1)[0], modules)


def check(source_dir, graph_path):
    problems = []
    targets = read_graph(graph_path)
    modules = {directory for directory, _ in targets.values()}
    declared = {module: set() for module in modules}
    for target, (directory, deps) in sorted(targets.items()):
        for dep in deps:
            if dep not in targets:
                problems.append(f"{target} ({directory}) depends on {dep}, which is no library of the build")
                continue
            dep_module = targets[dep][0]
            if dep_module != directory:
                declared[directory].add(dep_module)

    for module in sorted(modules):
        if layer_of(module) is None:
            problems.append(f"{module} belongs to no layer")
    for module, deps in sorted(declared.items()):
        for dep in sorted(deps):
            mine, theirs = layer_of(module), layer_of(dep)
            if mine is not None and theirs is not None and theirs > mine:
                problems.append(f"{module} (layer {LAYERS[mine][0]}) depends on {dep} "
                                f"(layer {LAYERS[theirs][0]}), a higher layer")

    cycle = find_cycle(declared)
    if cycle:
        problems.append("cycle: " + " -> ".join(cycle))
    # Libraries of one directory may form a cycle that the module graph cannot show.
    library_cycle = find_cycle({t: {d for d in deps if d in targets} for t, (_, deps) in targets.items()})
    if library_cycle and not cycle:
        problems.append("cycle of libraries: " + " -> ".join(library_cycle))

    reachable = {module: closure(declared, module) for module in modules}
    used = {module: set() for module in modules}
    for path, owner in scan_sources(source_dir, modules):
        if owner is None:
            problems.append(f"{path} belongs to no module (no library in its directory or above)")
            continue
        for number, included, target in includes_of(source_dir, path, modules):
            if target is None:
                problems.append(f"{path}:{number}: includes {included}, which belongs to no module")
            elif target != owner:
                used[owner].add(target)
                if target not in reachable[owner]:
                    problems.append(f"{path}:{number}: {owner} includes {included}, but {target} is not "
                                    f"among its dependencies")
    for module in sorted(modules):
        for dep in sorted(declared[module] - used[module]):
            problems.append(f"{module} declares a dependency on {dep} but includes nothing of it")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(argv[1], argv[2])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layer problem(s)")
        return 1
    print("layers: every dependency runs one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
