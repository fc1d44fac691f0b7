#!/usr/bin/env python3
"""The examples check on small documents: a stale name in a checked example
fails it, only marked blocks run, a link or anchor that leads nowhere fails
it, and so does a picture's recorded reply that the service no longer gives.

Usage: check_examples_test.py --source DIR --build DIR --server PATH
(the real checkout and build tree: their presets, targets and tests are used).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "<!-- checked example -->"

# (checked block, what the failure says; None: the block passes)
CASES = [
    ("cmake --preset linx", "no configure preset 'linx'"),
    ("cmake --build --preset linux --target no_such_target", "no target 'no_such_target'"),
    ("cmake --preset linux -DCORVANE_NO_SUCH_SETTING=1", "CORVANE_NO_SUCH_SETTING is no variable"),
    ("cmake --preset linux -B build/other\ncmake --build build/other --target no_such_target",
     "no target 'no_such_target'"),
    ("ctest --preset linux -R no_such_test", "finds no tests"),
    ("ctest --preset linx", "no test preset 'linx'"),
    ("cpack --preset linux", "no package preset 'linux'"),
    ("curl -s http://198.51.100.1/getip", "beyond loopback"),
    ("curl -s http://127.0.0.1:2100/no-such-route", "failed: curl"),
    ("build/release/server/corvane-server --no-such-flag", "did not start"),
    ("cmake --preset linux -B build/other -DCORVANE_SERVER_ADDRESS=203.0.113.10\n"
     "cmake --build build/other --target corvane-server\n"
     "scripts/with-display ctest --preset linux -R readme\n"
     "build/release/server/corvane-server --help\n"
     "build/release/server/corvane-server --address 0.0.0.0 --data data", None),
    # One terminal: what one block sets, the next one uses.
    ("KEY=$(curl -fsS -X POST -H 'Accept: text/plain' http://127.0.0.1:2100/key)\n```\n\n"
     f"{MARKER}\n```sh\n"
     "curl -sS \"http://localhost:2500/getip?ip=8.8.8.8&key=$KEY\" | iconv -f GBK -t UTF-8 | grep -q 美国",
     None),
]


class CheckExamplesTest(unittest.TestCase):
    def check(self, document, files=None):
        with tempfile.TemporaryDirectory() as source:
            for shared in ("CMakePresets.json", "data", "build"):
                os.symlink(os.path.join(ARGS.source, shared), os.path.join(source, shared))
            for name, text in {"README.md": document, **(files or {})}.items():
                os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
                with open(os.path.join(source, name), "w", encoding="utf-8") as f:
                    f.write(text)
            return subprocess.run(
                [sys.executable, os.path.join(HERE, "check_examples.py"), "--source", source,
                 "--build", ARGS.build, "--server", ARGS.server],
                capture_output=True, text=True, errors="replace")

    def expect(self, run, failure):
        """The check passed (failure None), or failed saying failure."""
        output = run.stdout + run.stderr
        if failure is None:
            self.assertEqual(run.returncode, 0, output)
        else:
            self.assertNotEqual(run.returncode, 0, output)
            self.assertIn(failure, output)

    def test_stale_names_fail_and_current_ones_pass(self):
        for block, failure in CASES:
            with self.subTest(block=block):
                self.expect(self.check(f"# Title\n\n{MARKER}\n```sh\n{block}\n```\n"), failure)

    def test_a_flag_table_names_only_flags_the_program_has(self):
        table = "<!-- checked flags: build/release/server/corvane-server -->\n| Flag | |\n|---|---|\n"
        run = self.check(table + "| `--keys-db PATH`, `--burst N` | the keys |\n")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        run = self.check(table + "| `--keys-db PATH`, `--key-db PATH` | the keys |\n")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("does not name --key-db", run.stderr)

    def test_only_marked_blocks_run(self):
        run = self.check(f"```sh\nfalse\n```\n\n{MARKER}\n```sh\ntrue\n```\n")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("1 examples ran", run.stdout)
        run = self.check("```sh\ntrue\n```\n")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("no checked examples", run.stderr)

    def test_links_and_anchors_lead_somewhere(self):
        document = (f"# Title\n\n## A `b`, c\n\n{MARKER}\n```sh\ntrue\n```\n\n"
                    "```\n[in a block](#not-a-link)\n```\n`[inline](#not-a-link)`\n")
        cases = [
            ("[x](#a-b-c) [y](README.md#title) ![z](data) [w](https://example.org/#none)", None),
            ("[x](#a-b)", "#a-b: no heading #a-b in README.md"),
            ("[x](docs/gone.md)", "docs/gone.md: no file docs/gone.md"),
            ("[x](CMakePresets.json#title)", "no heading #title in CMakePresets.json"),
        ]
        for links, failure in cases:
            with self.subTest(links=links):
                self.expect(self.check(document + links + "\n"), failure)

    def test_a_contents_list_names_every_section(self):
        document = f"# Title\n\n- [A](#a)\n\n## A\n\n{MARKER}\n```sh\ntrue\n```\n"
        self.expect(self.check(document), None)
        self.expect(self.check(document + "\n## Added later\n"), "the contents list leaves out the section #added-later")

    def test_a_recipe_that_starts_a_server_waits_for_it(self):
        document = f"# Title\n\n{MARKER}\n```sh\ntrue\n```\n\n```sh\n%s\ncurl -s http://127.0.0.1:2101/key\n```\n"
        wait = "until curl -fs http://127.0.0.1:2101/readyz; do sleep 1; done"
        cases = [
            ("build/release/server/corvane-server --ports 2101 &", "does not wait for its /readyz"),
            ("sudo systemctl enable --now corvane-server.service", "does not wait for its /readyz"),
            (f"{wait}\nbuild/release/server/corvane-server --ports 2101 &  # the second", "does not wait"),
            (f"build/release/server/corvane-server --ports 2101 &\n{wait}", None),
            ("build/release/server/corvane-server --help", None),
        ]
        for start, failure in cases:
            with self.subTest(start=start):
                self.expect(self.check(document % start), failure)

    def test_a_query_picture_shows_todays_reply(self):
        with open(os.path.join(ARGS.source, "docs", "query.reply.txt"), encoding="utf-8") as f:
            recorded = f.read()
        header = "".join(line for line in recorded.splitlines(True) if line.startswith("# "))
        document = f"# Title\n\n{MARKER}\n```sh\ntrue\n```\n"
        cases = [
            ({"docs/q.png": "", "docs/q.reply.txt": recorded}, None),
            ({"docs/q.png": "", "docs/q.reply.txt": recorded.rstrip("\n") + "0\n"}, "no longer gives"),
            ({"docs/q.png": "", "docs/q.reply.txt": recorded[len(header):]}, "no '# … /getip?ip=ADDRESS' line"),
            ({"docs/q.reply.txt": recorded}, "no picture docs/q.png"),
        ]
        for files, failure in cases:
            with self.subTest(failure=failure):
                self.expect(self.check(document, files), failure)

    def test_a_contents_list_names_every_section(self):
        document = f"# Title\n\n- [A](#a)\n\n## A\n\n{MARKER}\n```sh\ntrue\n```\n"
        run = self.check(document)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        run = self.check(document + "\n## Added later\n")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("the contents list leaves out the section #added-later", run.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build", "--server"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0], *rest])
