#!/usr/bin/env python3
"""Runs the copy-paste examples of README.md and docs/*.md, so that a renamed
flag, route, preset or target fails ./test instead of the documentation, and
checks that every relative link and anchor of README.md, CHANGELOG.md and
docs/*.md leads somewhere, that every shell recipe that starts a server waits
for its /readyz before it goes on, and that each picture of a query (docs/NAME.png
with docs/NAME.reply.txt beside it) shows what the service answers today.

A fenced code block right after the line `<!-- checked example -->` is run,
and every `--flag` in the first column of a table right after the line
`<!-- checked flags: PROGRAM -->` must be named by `PROGRAM --help`.
All checked blocks of one file run in order in one bash (a variable set in one
block is there in the next, as in one terminal), from the repository root,
under `set -euo pipefail`. Before they run:

  * `127.0.0.1:2100` ... `:2500` (or `localhost:`) point at a corvane-server
    started for the check on free loopback ports, with a key store of its own;
  * `var/keys.sqlite` (the server's default store) is that server's store, so
    corvane-keys works beside it as beside a server an operator runs;
  * `build/release/` names the build tree under test;
  * `scripts/with-display` and `scripts/bootstrap.sh` are left out: nothing
    below needs a display, and the packages are there.

Some commands are stand-ins (this same script, under the command's name):

  cmake --preset P [-B DIR] [-D NAME=V]  P is a configure preset and each NAME
                                         a variable of its cache; not configured
  cmake --build (--preset P | DIR) ...   not built: the targets must exist
  cmake --install DIR ...                DIR is a configured tree that installs
  ctest ...                              listed only (-N): some test must match
  cpack --preset P | --config FILE       P is a package preset, FILE exists
  curl ...                               loopback only; an HTTP error fails
  .../corvane-server ...                 started with those flags on free
                                         loopback ports, stopped once it listens

Usage: check_examples.py --source DIR --build DIR --server PATH
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = "<!-- checked example -->"
FLAGS_MARKER = re.compile(r"^<!-- checked flags: (.+) -->$")
TOOL_PORTS = (2100, 2200, 2300, 2400, 2500)
STAND_INS = ("cmake", "ctest", "cpack", "curl", "corvane-server")
START_SECONDS = 60
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "[::1]")
TOOL_URL = re.compile(r"(127\.0\.0\.1|localhost):(2[1-5]00)\b")


def fail(message):
    print(f"check-examples: {message}", file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- the blocks

def checked_blocks(path):
    """(line number, text) of every fenced block right after the marker."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() == MARKER:
            j = i + 1
            fence = re.match(r"^(\s*)(```+|~~~+)", lines[j]) if j < len(lines) else None
            if not fence:
                fail(f"{path}:{i + 1}: the marker is not followed by a fenced code block")
            indent, ticks = fence.group(1), fence.group(2)
            body = []
            j += 1
            while j < len(lines) and not lines[j].strip().startswith(ticks):
                body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j])
                j += 1
            if j == len(lines):
                fail(f"{path}:{i + 2}: the code block is not closed")
            blocks.append((i + 2, "\n".join(body)))
            i = j
        i += 1
    return blocks


def flag_tables(path):
    """(line number, program, flags) of every table after a flags marker: the
    flags named in the first column of its rows."""
    lines = open(path, encoding="utf-8").read().split("\n")
    tables = []
    for i, line in enumerate(lines):
        marker = FLAGS_MARKER.match(line.strip())
        if not marker:
            continue
        flags, j = [], i + 1
        while j < len(lines) and lines[j].startswith("|"):
            flags += re.findall(r"--[a-z0-9][a-z0-9-]*", lines[j].split("|")[1])
            j += 1
        if not flags:
            fail(f"{path}:{i + 1}: the flags marker is not followed by a table of flags")
        tables.append((i + 1, marker.group(1), flags))
    return tables


def check_flags(path, args, bin_dir, env):
    """Each flag of a marked table is one the program's --help names."""
    name = os.path.relpath(path, args.source)
    for line, program, flags in flag_tables(path):
        command = prepared(f"{program} --help", TOOL_PORTS, args.build, bin_dir)
        shown = subprocess.run(["bash", "-c", command], cwd=args.source, env=env,
                               capture_output=True, text=True, errors="replace")
        named = set(re.findall(r"--[a-z0-9][a-z0-9-]*", shown.stdout))
        missing = [flag for flag in flags if flag not in named]
        if shown.returncode != 0 or missing:
            fail(f"{name}:{line}: {program} --help does not name {', '.join(missing) or 'its flags'}")
        print(f"check-examples: {name}: {len(flags)} flags of {program} named by its --help")
    return len(flag_tables(path))


def prepared(text, ports, build_dir, bin_dir, keys_db=None):
    """The block as the check runs it (see the header)."""
    def port(match):
        return f"{match.group(1)}:{ports[TOOL_PORTS.index(int(match.group(2)))]}"
    text = TOOL_URL.sub(port, text)
    if keys_db:
        text = re.sub(r"(?<![\w/.])var/keys\.sqlite\b", keys_db, text)
    text = re.sub(r"(?<![\w/.])(\S*/)?build/release/server/corvane-server\b",
                  os.path.join(bin_dir, "corvane-server"), text)
    text = re.sub(r"(?<![\w/.])build/release/", build_dir.rstrip("/") + "/", text)
    text = re.sub(r"(?<![\w/.])scripts/with-display\s+", "", text)
    text = re.sub(r"(?<![\w/.])scripts/bootstrap\.sh\b", ": scripts/bootstrap.sh", text)
    return text


def run_file(path, blocks, args, ports, bin_dir, env):
    name = os.path.relpath(path, args.source)
    script = ["set -eEuo pipefail",
              "trap 'echo \"check-examples: $where: failed: $BASH_COMMAND\" >&2' ERR"]
    for line, text in blocks:
        script.append(f"where='{name}:{line}'")
        script.append(prepared(text, ports, args.build, bin_dir, server_store(env["CHECK_EXAMPLES_STATE"])))
    run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=args.source, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True)
    if run.returncode != 0:
        sys.stdout.buffer.write(run.stdout)
        sys.stderr.buffer.write(run.stderr)
        sys.stdout.flush()
        fail(f"{name}: an example failed (the block starting at the line named above)")
    print(f"check-examples: {name}: {len(blocks)} examples ran")
    return len(blocks)


# ------------------------------------------------------------------ links

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```+|~~~+)")


def prose_lines(path, keep_code=False):
    """(line number, text) of the lines outside fenced blocks, inline code cut
    out unless kept."""
    lines, fence = [], None
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        opened = FENCE.match(line)
        if fence is None and opened:
            fence = opened.group(1)
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
        else:
            lines.append((number, line if keep_code else re.sub(r"(`+).*?\1", "", line)))
    return lines


def headings(path):
    """(level, anchor) of each heading of a Markdown file, the anchor as GitHub
    makes it: lower case, punctuation dropped, blanks to hyphens, repeats
    numbered."""
    found, seen = [], {}
    for _, line in prose_lines(path, keep_code=True):
        heading = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(2))
        slug = re.sub(r"[^\w\- ]", "", text.replace("`", "").lower()).replace(" ", "-")
        found.append((len(heading.group(1)), slug if slug not in seen else f"{slug}-{seen[slug]}"))
        seen[slug] = seen.get(slug, 0) + 1
    return found


def anchors(path):
    made = {slug for _, slug in headings(path)}
    for _, line in prose_lines(path):
        made.update(re.findall(r'<a\s+(?:name|id)="([^"]+)"', line))
    return made


def contents_gaps(path):
    """The sections (## headings) that a file's contents list, the list of
    links before its first section, leaves out; none when it has no list."""
    listed = []
    for _, line in prose_lines(path, keep_code=True):
        if line.startswith("## "):
            break
        if line.startswith("- ["):
            listed += re.findall(r"\]\(#([^)\s]+)\)", line)
    if not listed:
        return []
    return [slug for level, slug in headings(path) if level == 2 and slug not in listed]


def check_links(path, source):
    """Every relative link of the file names a file of the checkout, and every
    anchor a heading of its target. Returns the number of links checked."""
    name = os.path.relpath(path, source)
    broken, checked = [], 0
    for number, line in prose_lines(path):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            checked += 1
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked) or not linked.startswith(source + os.sep):
                broken.append(f"{name}:{number}: {target}: no file {os.path.relpath(linked, source)}")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                broken.append(f"{name}:{number}: {target}: no heading #{anchor} in {os.path.relpath(linked, source)}")
    broken += [f"{name}: the contents list leaves out the section #{slug}" for slug in contents_gaps(path)]
    if broken:
        fail("links that lead nowhere, or a contents list short of a section:\n  " + "\n  ".join(broken))
    print(f"check-examples: {name}: {checked} links lead somewhere")
    return checked


# ---------------------------------------------------------------- recipes

# A server started in the background, or by systemd, in a shell block.
STARTS_SERVER = re.compile(r"corvane-server\b[^#\n]*&\s*(#.*)?$|"
                           r"systemctl\s+(?:enable\s+--now|start|restart)\b[^#\n]*corvane-server", re.M)


def shell_blocks(path):
    """(line number, text) of every fenced sh/bash/console block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"^\s*(```+|~~~+)\s*(sh|bash|shell|console)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip().startswith(fence.group(1)):
            j += 1
        blocks.append((i + 2, "\n".join(lines[i + 1:j])))
        i = j + 1
    return blocks


def check_readiness(path, source):
    """A recipe that starts a server asks its /readyz after the start, before
    the reader (or the next command) uses it."""
    name = os.path.relpath(path, source)
    for line, text in shell_blocks(path):
        starts = [m.end() for m in STARTS_SERVER.finditer(text)]
        if starts and "/readyz" not in text[starts[-1]:]:
            fail(f"{name}:{line}: this recipe starts a server and does not wait for its /readyz")


# --------------------------------------------------------------- pictures

REPLY_SUFFIX = ".reply.txt"
REPLY_ADDRESS = re.compile(r"^# .*/getip\?ip=(\S+)")


def recorded_reply(path):
    """(address, text) of a reply recorded beside a picture: '# ' lines with
    the query's /getip?ip=ADDRESS, then the text the window showed."""
    lines = open(path, encoding="utf-8").read().rstrip("\n").split("\n")
    header = [line for line in lines if line.startswith("# ")]
    address = next((m.group(1) for m in map(REPLY_ADDRESS.match, header) if m), None)
    if address is None:
        fail(f"{path}: no '# … /getip?ip=ADDRESS' line says what was asked")
    return address, "\n".join(lines[len(header):])


def check_pictures(source, port):
    """Each recorded reply is what a new key gets for that address today, as
    the window shows it (<br> as line breaks, UTF-8 here)."""
    checked = 0
    for path in sorted(glob.glob(os.path.join(source, "docs", "*" + REPLY_SUFFIX))):
        name = os.path.relpath(path, source)
        picture = path[:-len(REPLY_SUFFIX)] + ".png"
        if not os.path.exists(picture):
            fail(f"{name}: no picture {os.path.relpath(picture, source)} beside it")
        address, recorded = recorded_reply(path)
        base = f"http://127.0.0.1:{port}"
        key = subprocess.run(["curl", "-fsS", "-X", "POST", "-H", "Accept: text/plain", f"{base}/key"],
                             capture_output=True, text=True).stdout.strip()
        reply = subprocess.run(["curl", "-sS", f"{base}/getip?ip={address}&key={key}"],
                               capture_output=True).stdout.decode("gbk", errors="replace")
        today = reply.replace("<br>", "\n").rstrip("\n")
        if today != recorded:
            fail(f"{name}: {os.path.relpath(picture, source)} shows a reply the service no longer gives; "
                 f"run scripts/refresh-screenshots\n--- recorded\n{recorded}\n--- today\n{today}")
        print(f"check-examples: {name}: {os.path.relpath(picture, source)} shows today's reply")
        checked += 1
    return checked


# ------------------------------------------------------ the server for curl

def server_store(state_dir, name="server"):
    """The key store of the server started under that name."""
    return os.path.join(state_dir, f"{name}-keys.sqlite")


def start_server(binary, extra_args, state_dir, name):
    """Starts corvane-server on free loopback ports; returns (process, ports)."""
    log = open(os.path.join(state_dir, f"{name}.log"), "w")
    command = [binary, *extra_args, "--address", "127.0.0.1", "--ports", "0,0,0,0,0",
               "--keys-db", server_store(state_dir, name)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True,
                               stdin=subprocess.DEVNULL)
    ports, deadline = [], time.monotonic() + START_SECONDS
    for line in process.stdout:
        listening = re.search(r"listening on http://[^ ]*:(\d+)", line)
        if listening:
            ports.append(int(listening.group(1)))
        if line.startswith("corvane-server: ready") or time.monotonic() > deadline:
            break
    if len(ports) != len(TOOL_PORTS):
        process.kill()
        process.wait()
        log.close()
        return None, open(log.name).read()
    return process, ports


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# -------------------------------------------------------------- stand-ins

def real(command):
    found = shutil.which(command, path=os.environ["CHECK_EXAMPLES_PATH"])
    if not found:
        fail(f"{command} is not installed")
    return found


def presets(kind):
    source = os.environ["CHECK_EXAMPLES_SOURCE"]
    with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as f:
        return {p["name"]: p for p in json.load(f).get(kind, [])}


def preset_tree(name):
    configure = presets("configurePresets")
    if name not in configure:
        fail(f"there is no configure preset {name!r}")
    tree = configure[name].get("binaryDir", "")
    tree = tree.replace("${sourceDir}", os.environ["CHECK_EXAMPLES_SOURCE"])
    return tree.replace("${presetName}", name)


def trees_file():
    return os.path.join(os.environ["CHECK_EXAMPLES_STATE"], "trees")


def tree_of(directory):
    """A -B folder of an earlier example stands for its preset's tree."""
    directory = os.path.normpath(os.path.abspath(directory))
    if os.path.exists(trees_file()):
        for line in open(trees_file()):
            named, tree = line.rstrip("\n").split("\t")
            if named == directory:
                return tree
    return directory


def option(argv, name):
    return argv[argv.index(name) + 1] if name in argv and argv.index(name) + 1 < len(argv) else None


def targets(argv):
    """The targets named by --target/-t (several may follow one flag)."""
    named, taking = [], False
    for arg in argv[:argv.index("--")] if "--" in argv else argv:
        if arg in ("--target", "-t"):
            taking = True
        elif arg.startswith("-"):
            taking = False
        elif taking:
            named.append(arg)
    return named


def stand_in_cmake(argv):
    if argv[:1] == ["--build"]:
        preset = option(argv, "--preset")
        if preset is not None:
            builds = presets("buildPresets")
            if preset not in builds:
                fail(f"there is no build preset {preset!r}")
            tree = preset_tree(builds[preset]["configurePreset"])
        else:
            tree = tree_of(argv[1])
            argv = ["--build", tree, *argv[2:]]
        if not os.path.exists(os.path.join(tree, "build.ninja")):
            print(f"check-examples: {tree} is not configured; only the names were checked")
            return 0
        listing = subprocess.run([real("ninja"), "-C", tree, "-t", "targets", "all"],
                                 capture_output=True, text=True, check=True).stdout
        known = {line.split(":", 1)[0] for line in listing.splitlines()}
        for target in targets(argv):
            if target not in known:
                fail(f"there is no target {target!r} in {tree}")
        return 0
    if argv[:1] == ["--install"]:
        tree = tree_of(argv[1])
        if not os.path.exists(os.path.join(tree, "cmake_install.cmake")):
            fail(f"{argv[1]} is not a configured build tree with an install step")
        return 0
    preset = option(argv, "--preset")
    if preset is None:
        fail(f"this check does not know the form cmake {' '.join(argv)}")
    tree = preset_tree(preset)
    cache = os.path.join(tree, "CMakeCache.txt")
    for i, arg in enumerate(argv):
        define = arg[2:] if arg.startswith("-D") and len(arg) > 2 else \
            (argv[i + 1] if arg == "-D" and i + 1 < len(argv) else None)
        if define and os.path.exists(cache):
            variable = define.split("=", 1)[0].split(":", 1)[0]
            if not re.search(rf"^{re.escape(variable)}:", open(cache).read(), re.M):
                fail(f"{variable} is no variable of the {preset} build")
    build_dir = option(argv, "-B")
    if build_dir:
        with open(trees_file(), "a") as f:
            f.write(f"{os.path.normpath(os.path.abspath(build_dir))}\t{tree}\n")
    return 0


def stand_in_ctest(argv):
    preset = option(argv, "--preset")
    if preset is not None:
        tests = presets("testPresets")
        if preset not in tests:
            fail(f"there is no test preset {preset!r}")
        tree = preset_tree(tests[preset]["configurePreset"])
        if not os.path.exists(os.path.join(tree, "CTestTestfile.cmake")):
            print(f"check-examples: {tree} is not configured; only the preset was checked")
            return 0
    listing = subprocess.run([real("ctest"), *argv, "-N"], capture_output=True, text=True)
    total = re.search(r"Total Tests: (\d+)", listing.stdout)
    if listing.returncode != 0 or not total or int(total.group(1)) == 0:
        sys.stdout.write(listing.stdout)
        sys.stderr.write(listing.stderr)
        fail(f"ctest {' '.join(argv)} finds no tests")
    return 0


def stand_in_cpack(argv):
    preset = option(argv, "--preset")
    if preset is not None:
        if preset not in presets("packagePresets"):
            fail(f"there is no package preset {preset!r}")
        return 0
    config = option(argv, "--config")
    if config is None:
        fail(f"this check does not know the form cpack {' '.join(argv)}")
    mapped = os.path.join(tree_of(os.path.dirname(config)), os.path.basename(config))
    if not os.path.exists(mapped):
        fail(f"{config} is not there")
    return 0


def stand_in_curl(argv):
    for arg in argv:
        url = re.match(r"^\w+://([^/:]+|\[[^\]]*\])", arg)
        if url and url.group(1) not in LOOPBACK_HOSTS:
            fail(f"a checked example reaches beyond loopback: {arg}")
    says_how_to_fail = any(a.startswith("--fail") or re.match(r"^-[a-zA-Z]*f[a-zA-Z]*$", a) for a in argv)
    return subprocess.call([real("curl"), *([] if says_how_to_fail else ["--fail-with-body"]), *argv])


def stand_in_server(argv):
    binary = os.environ["CHECK_EXAMPLES_SERVER"]
    if any(a in ("-h", "--help") for a in argv):
        return subprocess.call([binary, *argv])
    state = os.environ["CHECK_EXAMPLES_STATE"]
    process, ports = start_server(binary, argv, state, f"example-{os.getpid()}")
    if process is None:
        sys.stderr.write(ports)
        fail(f"corvane-server {' '.join(argv)} did not start")
    stop(process)
    print(f"check-examples: corvane-server {' '.join(argv)} started and stopped")
    return 0


def stand_in(name, argv):
    handlers = {"cmake": stand_in_cmake, "ctest": stand_in_ctest, "cpack": stand_in_cpack,
                "curl": stand_in_curl, "corvane-server": stand_in_server}
    return handlers[name](argv)


# ------------------------------------------------------------------- main

def main():
    name = os.path.basename(sys.argv[0])
    if name in STAND_INS and "CHECK_EXAMPLES_STATE" in os.environ:
        return stand_in(name, sys.argv[1:])

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    args.source, args.build = os.path.abspath(args.source), os.path.abspath(args.build)

    with tempfile.TemporaryDirectory(prefix="check-examples-") as state:
        bin_dir = os.path.join(state, "bin")
        os.mkdir(bin_dir)
        for command in STAND_INS:
            os.symlink(os.path.abspath(__file__), os.path.join(bin_dir, command))
        env = dict(os.environ, CHECK_EXAMPLES_STATE=state, CHECK_EXAMPLES_SOURCE=args.source,
                   CHECK_EXAMPLES_SERVER=os.path.abspath(args.server),
                   CHECK_EXAMPLES_PATH=os.environ.get("PATH", ""),
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        files = [os.path.join(args.source, "README.md"),
                 *sorted(glob.glob(os.path.join(args.source, "docs", "*.md")))]
        for path in [*files, os.path.join(args.source, "CHANGELOG.md")]:
            if os.path.exists(path):
                check_links(path, args.source)
                check_readiness(path, args.source)
        blocks = {path: checked_blocks(path) for path in files}
        server, ports = None, TOOL_PORTS
        pictures = glob.glob(os.path.join(args.source, "docs", "*.reply.txt"))
        if pictures or any(TOOL_URL.search(text) for found in blocks.values() for _, text in found):
            data = ["--data", os.path.join(args.source, "data"), "--threads", "1",
                    "--issues-per-hour", "1000"]
            server, ports = start_server(args.server, data, state, "server")
            if server is None:
                sys.stderr.write(ports)
                fail("the server for the examples did not start")
        try:
            ran = sum(run_file(path, found, args, ports, bin_dir, env)
                      for path, found in blocks.items() if found)
            ran += sum(check_flags(path, args, bin_dir, env) for path in files)
            ran += check_pictures(args.source, ports[0])
        finally:
            if server is not None:
                stop(server)
    if ran == 0:
        fail(f"no checked examples found (blocks after {MARKER})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
