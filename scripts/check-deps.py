#!/usr/bin/env python3
"""Checks the libraries against the layer order before anything is built.

Fails when
  - a library of the build is missing from LAYERS below,
  - a library declares a dependency on a library of a higher layer, or the
    declared dependencies form a cycle,
  - a source or header of a library, or of a program, includes a header of
    a library that it does not depend on (directly or through its
    dependencies), or a header under src/ that no library owns.
  - the files of a library listed in ACYCLIC_LIBRARIES include each other
    in a circle (a header and its source count as one file).
  - code in src/ or tools/ calls the JSON library's parser outside the
    depth-limited one, or code in src/ starts a thread of its own
    (std::thread, std::jthread, std::async) outside the places that
    base/task_runner.h names.

Tests and test tools may depend on anything and are not checked. Reads the
list that configuring the build writes (<build>/pelrin_dependencies.tsv).

usage: check-deps.py <build folder> [<source folder>]
(the source folder defaults to the checkout that holds this script)
"""
import os
import re
import sys

# The layer of each library: the overview's subsystem order, with platform
# underneath everything. A library may depend on libraries of its own layer
# or below. A new library gets a row here before it is built.
LAYERS = {
    # 0: the Windows environment layer
    "pelrin_platform": 0,
    # 1: foundation services
    "pelrin_base": 1,
    "pelrin_web_client": 1,
    "pelrin_common_log": 1,
    # the download kit stands in for a platform kit and shares web_client's TLS rule
    "pelrin_teemo": 1,
    # the UI kit stands in for the window kit; the windows of layer 6 use it
    "pelrin_ui": 1,
    # 2: inter-process messaging
    "pelrin_ipc": 2,
    # 3: configuration and local stores, and the records they keep
    "pelrin_global_config": 3,
    "pelrin_common_sqlite": 3,
    "pelrin_common_config_table": 3,
    "pelrin_common_oem": 3,
    "pelrin_common_install_state": 3,
    "pelrin_common_data": 3,
    # 4: install engine
    "pelrin_impl": 4,
    "pelrin_tool": 4,
    "pelrin_web_api": 4,
    "pelrin_toast": 4,
    "pelrin_common_data_fetch": 4,
    # 5: system inspection and diagnosis
    "pelrin_sysinfo": 5,
    "pelrin_diagnosis": 5,
    "pelrin_common_feedback": 5,
    "pelrin_common_wifi_helper": 5,
    # 6: start-up and installer window
    "pelrin_wrapper": 6,
    "pelrin_vector_ctrl": 6,
    "pelrin_common_ui": 6,
    # 7: analytics SDK and event reporting
    "pelrin_report": 7,
    "pelrin_kivoral_report": 7,
    "pelrin_common_zorpa_vexo": 7,
    # 8: start-up and shut-down join every layer in their fixed order, as the
    # program entry does, so they sit above the layers they join
    "pelrin_boot": 8,
}

# Libraries whose files must not include each other in a circle: the
# analytics SDK's request, uploader, transport and store each know only those
# below them, and the request reports to the interface its transport hands it.
ACYCLIC_LIBRARIES = {"pelrin_report"}

# Programs checked for their includes. The installer program is where the
# layers are wired together, so it may link every library.
CHECKED_PROGRAMS = {"pelrin_install"}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)

# The JSON library's parser, however it is named (json::parse,
# nlohmann::json::parse, basic_json<...>::parse), and the folders where no
# code but the depth-limited parser may call it. Tests are not scanned.
JSON_PARSE = re.compile(r'\b\w*json\s*(?:<[^;{}()]*>)?\s*::\s*parse\s*\(')
JSON_SCANNED_FOLDERS = ("src", "tools")
JSON_PARSER_HELPER = {"src/platform/json_input.cpp", "src/platform/json_input.h"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")

# Threads of its own: std::thread as a type (std::thread::id and
# std::thread::hardware_concurrency are not threads), std::jthread and
# std::async. The program's background work runs on base::TaskRunner; only
# the runner itself, the logger it logs through and the platform layer below
# it may start threads (base/task_runner.h says why). tools/ holds test and
# development programs, not the program, and is not scanned.
RAW_THREAD = re.compile(r'\bstd\s*::\s*(?:thread\b(?!\s*::)|jthread\b|async\s*\()')
RAW_THREAD_SCANNED_FOLDERS = ("src",)
RAW_THREAD_ALLOWED_FOLDERS = ("src/platform/",)
RAW_THREAD_ALLOWED = {"src/base/task_runner.cpp", "src/base/logger.cpp", "src/base/logger.h"}


def without_comments(text):
    """The text with its comments blanked (line breaks kept, so line numbers
    stay); string literals are kept as they are."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"',
                  lambda m: m.group(0) if m.group(0).startswith('"') else re.sub(r'[^\n]', ' ', m.group(0)),
                  text, flags=re.DOTALL)


def code_matches(root, folders, pattern, allowed):
    """path:line of every match of `pattern` in the code (comments left out)
    of the sources below `folders`, except in the files that `allowed` takes
    (a path below the root)."""
    found = []
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                if allowed(path):
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = without_comments(f.read())
                for m in pattern.finditer(text):
                    found.append(f"{path}:{text.count(chr(10), 0, m.start()) + 1}")
    return found


def json_parse_calls(root):
    """path:line of every call of the JSON library's parser outside the helper."""
    return code_matches(root, JSON_SCANNED_FOLDERS, JSON_PARSE, lambda path: path in JSON_PARSER_HELPER)


def raw_threads(root):
    """path:line of every thread started outside the task runner and the
    places it names."""
    return code_matches(root, RAW_THREAD_SCANNED_FOLDERS, RAW_THREAD,
                        lambda path: path in RAW_THREAD_ALLOWED or path.startswith(RAW_THREAD_ALLOWED_FOLDERS))


def include_circle(root, files):
    """One circle among the includes of `files` (paths below the root), each
    header taken together with its source, as a list of units that starts
    and ends with the same one; empty when there is none."""
    units = {}
    for path in files:
        if path.startswith("src/") and path.endswith(SOURCE_SUFFIXES):
            units.setdefault(os.path.splitext(path[len("src/"):])[0], []).append(path)
    edges = {}
    for unit, paths in units.items():
        for path in paths:
            try:
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            for included in INCLUDE.findall(text):
                target = os.path.splitext(included)[0]
                if target != unit and target in units:
                    edges.setdefault(unit, set()).add(target)
    state = {}

    def visit(unit, path):
        state[unit] = "open"
        for target in sorted(edges.get(unit, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[unit] = "done"
        return []

    for unit in sorted(units):
        if unit not in state:
            found = visit(unit, [unit])
            if found:
                return found
    return []


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[2] if len(sys.argv) == 3 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    manifest = os.path.join(sys.argv[1], "pelrin_dependencies.tsv")
    if not os.path.exists(manifest):
        print(f"check-deps: {manifest} missing; configure the build first", file=sys.stderr)
        return 2

    targets = {}  # name -> (kind, deps, files)
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, name, deps, files = (line.split("\t") + ["", "", "", ""])[:4]
            targets[name] = (kind, [d for d in deps.split(",") if d], [p for p in files.split(",") if p])

    errors = []
    libraries = {n: t for n, t in targets.items() if t[0] == "library"}

    for name in sorted(libraries):
        if name not in LAYERS:
            errors.append(f"{name}: not in the layer table of scripts/check-deps.py")

    # Declared dependencies never go up.
    for name, (_, deps, _) in sorted(libraries.items()):
        for dep in deps:
            if dep not in libraries:
                errors.append(f"{name}: depends on {dep}, which is no library of the build")
            elif name in LAYERS and dep in LAYERS and LAYERS[dep] > LAYERS[name]:
                errors.append(f"{name} (layer {LAYERS[name]}) depends on {dep} (layer {LAYERS[dep]}): "
                              "a lower layer must not depend on a higher one; pass it what it needs instead")

    # No cycles among the declared dependencies.
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in libraries.get(node, ("", [], []))[1]:
            if state.get(dep) == "open":
                errors.append("dependency cycle: " + " -> ".join(path[path.index(dep):] + [dep]))
            elif dep in libraries and dep not in state:
                visit(dep, path + [dep])
        state[node] = "done"

    for name in sorted(libraries):
        if name not in state:
            visit(name, [name])

    # Which library owns which header (by its path below src/).
    owner = {}
    for name, (_, _, files) in libraries.items():
        for path in files:
            if path.endswith(".h") and path.startswith("src/"):
                owner[path[len("src/"):]] = name

    closure_cache = {}

    def reachable(name):
        if name not in closure_cache:
            seen, stack = {name}, [name]
            while stack:
                for dep in targets.get(stack.pop(), ("", [], []))[1]:
                    if dep not in seen:
                        seen.add(dep)
                        stack.append(dep)
            closure_cache[name] = seen
        return closure_cache[name]

    for name, (kind, _, files) in sorted(targets.items()):
        if kind == "program" and name not in CHECKED_PROGRAMS:
            continue
        allowed = reachable(name)
        for path in files:
            full = os.path.join(root, path)
            try:
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            for lineno, included in ((text.count("\n", 0, m.start()) + 1, m.group(1))
                                     for m in INCLUDE.finditer(text)):
                lib = owner.get(included)
                if lib is None:
                    if os.path.exists(os.path.join(root, "src", included)):
                        errors.append(f"{path}:{lineno}: includes {included}, which no library owns")
                    continue
                if lib not in allowed:
                    errors.append(f"{path}:{lineno}: includes {included} of {lib}, "
                                  f"but {name} does not depend on {lib}")

    for name in sorted(ACYCLIC_LIBRARIES & set(libraries)):
        circle = include_circle(root, libraries[name][2])
        if circle:
            errors.append(f"{name}: its files include each other in a circle: " + " -> ".join(circle))

    for where in json_parse_calls(root):
        errors.append(f"{where}: parses JSON with the library's parser; use platform::ParseJson or "
                      "platform::ParseJsonOrDiscarded (platform/json_input.h), which limit the nesting")

    for where in raw_threads(root):
        errors.append(f"{where}: starts a thread of its own; post the work to a base::TaskRunner "
                      "(base/task_runner.h), whose threads have a signal stack and a cancellation token")

    if errors:
        for e in errors:
            print("check-deps: " + e, file=sys.stderr)
        print(f"check-deps: {len(errors)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-deps: {len(libraries)} libraries follow the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
