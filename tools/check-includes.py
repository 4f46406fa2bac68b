#!/usr/bin/env python3
"""Fails on an include that runs the wrong way between modules.

Every `#include "<module>/<file>"` line of agent/src and inkloom/src is read.
The module of an included file is found where the file is: agent/src/<module>
first, then inkloom/src/<module> (both trees are on the include path).

The rules:
- A module includes only modules of a lower layer in LAYERS (its own files
  apart). Test code (tests, benchmarks, fakes, test helpers) follows the same
  order, and may also include the test helpers of testing/ and, as start-up
  does, any implementation.
- Only start-up (entry) includes the implementations (IMPLEMENTATIONS); test
  code may wire them as start-up does. inkloom's modules are the printing
  library behind the processor and the Typst adapter, which may use it.
- inkloom includes nothing of agent/ (its Windows test programs apart, which
  share the runner support of agent/src/testing/ with every other one).

Run from anywhere: python3 tools/check-includes.py [root]. Prints each wrong
include as "<file>:<line>: <module> -> <module>: <why>" and exits 1 when
there is one.
"""
import os
import re
import sys

# Lowest first. A module may include modules of strictly lower layers only.
LAYERS = [
    ["base"],
    ["log", "json", "ids", "runtime", "url", "png"],
    ["http", "remote", "state"],
    ["config"],
    ["backend"],
    ["jobs", "processor", "transport", "scale", "typst", "mdns"],
    ["api", "relay"],
    ["entry"],
    ["testing"],
]
# The back-end implementations and the responder: only start-up knows them.
IMPLEMENTATIONS = {"processor", "transport", "scale", "typst", "mdns"}
# Who may include the implementations besides test code.
STARTUP = {"entry"}
# inkloom's own modules, lowest first; they include nothing of agent/.
INKLOOM_LAYERS = [
    ["inkloom", "executable"],
    ["escpos"],
    ["typst"],
]
# Agent modules that may use the printing library.
INKLOOM_USERS = IMPLEMENTATIONS | STARTUP
# inkloom's own base is the lowest of all: it depends on nothing, and the
# agent's base builds on its UTF-8 helpers, so that one decoder judges every
# text (inkloom may not include the agent, so the shared code lives there).
INKLOOM_BASE_USERS = {"base"}


INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"')
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc")


def is_test_code(path):
    name = os.path.basename(path)
    stem = os.path.splitext(name)[0]
    return (stem.endswith("_test") or "_test-" in stem or stem.endswith("_bench") or "test_support" in stem
            or stem.endswith("_testing") or stem.startswith("fake") or stem == "fakes"
            or stem.startswith("scripted_") or stem.endswith("_fixtures"))


def layer_of(table, module):
    for i, layer in enumerate(table):
        if module in layer:
            return i
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    trees = {"agent": os.path.join(root, "agent", "src"), "inkloom": os.path.join(root, "inkloom", "src")}
    faults = []

    def where(include):
        for tree in ("agent", "inkloom"):
            if os.path.exists(os.path.join(trees[tree], include)):
                return tree
        return None

    for tree, base in trees.items():
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                module = os.path.relpath(path, base).split(os.sep)[0]
                test = is_test_code(path) or (tree == "agent" and module == "testing")
                table = LAYERS if tree == "agent" else INKLOOM_LAYERS
                own = layer_of(table, module)
                if own is None:
                    faults.append(f"{rel}: module {tree}/{module} has no layer in tools/check-includes.py")
                    continue
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        found = INCLUDE.match(line)
                        if not found:
                            continue
                        include = line.split('"')[1]
                        target_tree = where(include)
                        target = found.group(1)
                        if target_tree is None:
                            continue  # generated or third-party: not a module of ours
                        if target_tree == tree and target == module:
                            continue
                        at = f"{rel}:{number}: {tree}/{module} -> {target_tree}/{target}"
                        if tree == "inkloom":
                            if target_tree == "agent" and target == "testing" and test:
                                continue  # the Windows test programs' shared runner support
                            if target_tree == "agent":
                                faults.append(f"{at}: inkloom includes nothing of agent/")
                            elif layer_of(INKLOOM_LAYERS, target) is None or \
                                    layer_of(INKLOOM_LAYERS, target) >= own:
                                faults.append(f"{at}: not below it")
                            continue
                        if target_tree == "inkloom":
                            if target == "inkloom" and module in INKLOOM_BASE_USERS:
                                continue
                            if module not in INKLOOM_USERS and not test:
                                faults.append(f"{at}: only the implementations use the printing library")
                            continue
                        if target == "testing":
                            if not test:
                                faults.append(f"{at}: the test helpers are for test code only")
                            continue
                        other = layer_of(LAYERS, target)
                        if test and target in IMPLEMENTATIONS:
                            continue  # a road test wires the real back-ends as start-up does
                        if other is None:
                            faults.append(f"{at}: module {target} has no layer in tools/check-includes.py")
                        elif other >= own:
                            faults.append(f"{at}: not below it")
                        elif target in IMPLEMENTATIONS and module not in STARTUP and not test:
                            faults.append(f"{at}: only start-up knows the implementations")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} wrong-way include(s)", file=sys.stderr)
        return 1
    print("includes run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
