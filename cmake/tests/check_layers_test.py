#!/usr/bin/env python3
"""The layer check, run as its own process on small source trees written to a temporary directory."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "check_layers.py")


def run_check(files, graph):
    """Writes `files` ({path: text}) and the graph ({target: (dir, [deps])}); returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        graph_path = os.path.join(root, "module_graph.txt")
        with open(graph_path, "w", encoding="utf-8") as out:
            for target, (directory, deps) in graph.items():
                out.write(f"{target}\t{directory}\t{','.join(deps)}\n")
        done = subprocess.run([sys.executable, CHECK, root, graph_path], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def include(*paths):
    return "".join(f'#include "{p}"\n' for p in paths) + "int x;\n"


# A small clean tree: task (base) <- error <- primitives (core) <- runtime <- program.
CLEAN_FILES = {
    "korvalen-base/task/channel.hpp": include("korvalen-base/task/future.hpp"),
    "korvalen-base/task/future.hpp": include(),
    "korvalen-core/error/error.hpp": include("korvalen-base/task/channel.hpp"),
    "korvalen-core/primitives/str.hpp": include("korvalen-core/error/error.hpp"),
    "korvalen-core/primitives/sub/deep.hpp": include("korvalen-core/primitives/str.hpp"),
    "korvalen-runtime/runtime/executor.cpp": include("korvalen-core/error/error.hpp"),
    "korvalen-cli/startup/setup.cpp": include("korvalen-runtime/runtime/executor.cpp", "korvalen-core/primitives/str.hpp"),
}
CLEAN_GRAPH = {
    "korvalen_task": ("korvalen-base/task", []),
    "korvalen_error": ("korvalen-core/error", ["korvalen_task"]),
    "korvalen_primitives": ("korvalen-core/primitives", ["korvalen_error"]),
    "korvalen_runtime": ("korvalen-runtime/runtime", ["korvalen_error"]),
    "korvalen_cli_startup": ("korvalen-cli/startup", ["korvalen_runtime", "korvalen_primitives"]),
}


def with_deps(target, deps):
    graph = dict(CLEAN_GRAPH)
    graph[target] = (graph[target][0], deps)
    return graph


class LayerCheck(unittest.TestCase):
    def test_trees(self):
        cases = [
            # (name, files, graph, expected exit code, text the output must hold)
            ("clean tree", CLEAN_FILES, CLEAN_GRAPH, 0, "every dependency runs one way"),
            ("an include reached through a dependency of a dependency",
             {**CLEAN_FILES, "korvalen-cli/startup/extra.cpp": include("korvalen-base/task/future.hpp")},
             CLEAN_GRAPH, 0, "every dependency runs one way"),
            ("tests and test helpers include whatever they need",
             {**CLEAN_FILES,
              "korvalen-base/task/tests/task_test.cpp": include("korvalen-runtime/runtime/executor.cpp"),
              "korvalen-core/error/testing/fixture.hpp": include("korvalen-cli/startup/setup.cpp")},
             CLEAN_GRAPH, 0, "every dependency runs one way"),
            ("two modules declaring each other",
             {**CLEAN_FILES, "korvalen-core/error/uses_primitives.hpp": include("korvalen-core/primitives/str.hpp")},
             with_deps("korvalen_error", ["korvalen_task", "korvalen_primitives"]), 1,
             "cycle: korvalen-core/error -> korvalen-core/primitives -> korvalen-core/error"),
            ("a cycle through three modules",
             {**CLEAN_FILES,
              "korvalen-core/router/router.hpp": include("korvalen-core/primitives/str.hpp"),
              "korvalen-core/error/uses_router.hpp": include("korvalen-core/router/router.hpp")},
             {**with_deps("korvalen_error", ["korvalen_task", "korvalen_router"]),
              "korvalen_router": ("korvalen-core/router", ["korvalen_primitives"])}, 1,
             "cycle: korvalen-core/error -> korvalen-core/router -> korvalen-core/primitives -> korvalen-core/error"),
            ("two libraries of one module linking each other",
             CLEAN_FILES,
             {**with_deps("korvalen_runtime", ["korvalen_error", "korvalen_gzip"]),
              "korvalen_gzip": ("korvalen-runtime/runtime", ["korvalen_runtime"])}, 1,
             "cycle of libraries: korvalen_gzip -> korvalen_runtime -> korvalen_gzip"),
            ("an include back up that no dependency declares",
             {**CLEAN_FILES, "korvalen-core/error/uses_primitives.hpp": include("korvalen-core/primitives/str.hpp")},
             CLEAN_GRAPH, 1,
             "korvalen-core/error/uses_primitives.hpp:1: korvalen-core/error includes "
             "korvalen-core/primitives/str.hpp, but korvalen-core/primitives is not among its dependencies"),
            ("the base layer depending on the core",
             {**CLEAN_FILES, "korvalen-base/task/result.hpp": include("korvalen-core/error/error.hpp")},
             {**CLEAN_GRAPH, "korvalen_task": ("korvalen-base/task", ["korvalen_error"])}, 1,
             "korvalen-base/task (layer base) depends on korvalen-core/error (layer core), a higher layer"),
            ("the core depending on a runtime",
             {**CLEAN_FILES, "korvalen-core/primitives/clock.hpp": include("korvalen-runtime/runtime/executor.cpp")},
             with_deps("korvalen_primitives", ["korvalen_error", "korvalen_runtime"]), 1,
             "korvalen-core/primitives (layer core) depends on korvalen-runtime/runtime (layer runtimes), a higher layer"),
            ("a declared dependency that nothing includes",
             CLEAN_FILES, with_deps("korvalen_runtime", ["korvalen_error", "korvalen_task"]), 1,
             "korvalen-runtime/runtime declares a dependency on korvalen-base/task but includes nothing of it"),
            ("a dependency on a library the build does not have",
             CLEAN_FILES, with_deps("korvalen_runtime", ["korvalen_error", "korvalen_missing"]), 1,
             "korvalen_runtime (korvalen-runtime/runtime) depends on korvalen_missing, which is no library of the build"),
            ("a source in a directory without a library",
             {**CLEAN_FILES, "korvalen-core/orphan/orphan.hpp": include()}, CLEAN_GRAPH, 1,
             "korvalen-core/orphan/orphan.hpp belongs to no module"),
            ("an include of a directory without a library",
             {**CLEAN_FILES, "korvalen-core/error/more.hpp": include("korvalen-core/nowhere/x.hpp")}, CLEAN_GRAPH, 1,
             "korvalen-core/error/more.hpp:1: includes korvalen-core/nowhere/x.hpp, which belongs to no module"),
        ]
        for name, files, graph, code, expected in cases:
            with self.subTest(name):
                got_code, output = run_check(files, graph)
                self.assertEqual(got_code, code, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main()
