"""`make` gives the program a practice runs: its tree (build/) never takes a setting of the
tests. The Makefile's other targets (the tests, the sanitizers, Windows, the demo, the
packages, the benchmarks) are asked with `make -n` which trees they configure, build and test
in; the configure step of `make` itself is run on a temporary tree that an older `make check`
had configured with its test CA, and the program's compile commands are read: they must name
no test CA. Nothing is compiled."""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("SOURCE_DIR", Path(__file__).resolve().parents[2]))

# Targets that must leave the program's tree alone.
OTHER_TARGETS = ("check", "check-sanitize", "check-tsan", "check-windows", "host-labsim",
                 "windows", "demo", "deb", "bench", "fuzz")


def make_dry_run(target, **variables):
    """The commands `make TARGET` would run, with the given variables and no CMAKE_FLAGS.
    The variables of an outer make (make check runs this test) are not passed on."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    assignments = [f"{k}={v}" for k, v in {"CMAKE_FLAGS": "", **variables}.items()]
    run = subprocess.run(["make", "--no-print-directory", "-n", target, *assignments],
                         cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise AssertionError(f"make -n {target} failed:\n{run.stdout}")
    return run.stdout.replace("\\\n", " ")  # one line a command


def cmake_configure_lines(commands):
    return [line for line in commands.splitlines() if line.startswith("cmake -S ")]


def cache_entries(tree):
    entries = {}
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"^([A-Za-z_][\w-]*):\w+=(.*)$", line)
        if match:
            entries[match[1]] = match[2]
    return entries


class ProgramTreeTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="viduvorori-program-tree-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.tree = self.root / "program-tree"

    def test_no_other_target_configures_builds_or_tests_in_the_program_tree(self):
        # The program's tree under a name no other tree has, so that any use of it shows.
        plain = make_dry_run("all", BUILD=self.tree)
        self.assertEqual(len(cmake_configure_lines(plain)), 1, plain)
        self.assertIn(f"-B {self.tree} ", plain)
        self.assertIn(f"cmake --build {self.tree} ", plain)
        self.assertIn("-DVIDUVORORI_TESTS=OFF", plain)
        self.assertNotIn("test-pki", plain)
        self.assertNotIn("VIDUVORORI_TEST_PACKAGE", plain)
        for target in OTHER_TARGETS:
            with self.subTest(target=target):
                commands = make_dry_run(target, BUILD=self.tree)
                self.assertNotIn(str(self.tree), commands)
                for line in commands.splitlines():
                    # The trees they name: none is build/, the default program tree.
                    for tree in re.findall(r"(?:\s-B|\s--build|\bcd)\s+(\S+)", line):
                        self.assertNotEqual(Path(tree).name, "build", line)

    def test_the_tests_tree_is_a_test_package_with_the_test_ca(self):
        check = cmake_configure_lines(make_dry_run("check", CHECK_BUILD=self.root / "t"))
        self.assertEqual(len(check), 1)
        self.assertIn(f"-DLAB_CA_BUNDLE={self.root / 't'}/test-pki/ca.pem", check[0])
        self.assertIn("-DVIDUVORORI_TEST_PACKAGE=ON", check[0])

    def test_make_configures_a_tree_an_older_check_left_with_the_test_ca_without_it(self):
        # What `make check` wrote into build/ before the tests had a tree of their own (less
        # the tests themselves, which only cost time here).
        test_ca = f"{self.tree}/test-pki/ca.pem"
        self.configure(self.tree, f"-DLAB_CA_BUNDLE={test_ca}", "-DVIDUVORORI_TEST_PACKAGE=ON",
                       "-DVIDUVORORI_TESTS=OFF")
        self.assertEqual(cache_entries(self.tree)["LAB_CA_BUNDLE"], test_ca)

        self.configure_as_make_does()
        cache = cache_entries(self.tree)
        self.assertEqual(cache["LAB_CA_BUNDLE"], "")
        self.assertEqual(cache["VIDUVORORI_TEST_PACKAGE"], "OFF")
        self.assertEqual(self.program_ca_bundle(), "")
        for generated in ("CMakeCache.txt", "compile_commands.json", "cmake_install.cmake"):
            with self.subTest(file=generated):
                self.assertNotIn("test-pki", (self.tree / generated).read_text())

        # A CA bundle the user names is the program's, in this tree and in later runs.
        practice_ca = self.root / "practice-ca.pem"
        practice_ca.write_text("")
        self.configure_as_make_does(f"-DLAB_CA_BUNDLE={practice_ca}")
        self.assertEqual(self.program_ca_bundle(), str(practice_ca))
        self.configure_as_make_does()
        self.assertEqual(self.program_ca_bundle(), str(practice_ca))

    def configure_as_make_does(self, *cmake_flags):
        """Runs the configure command that `make` gives for the tree, without building."""
        commands = make_dry_run("configure", BUILD=self.tree,
                                CMAKE_FLAGS=" ".join(cmake_flags))
        lines = cmake_configure_lines(commands)
        self.assertEqual(len(lines), 1, commands)
        self.configure(*shlex.split(lines[0])[1:])

    def configure(self, *arguments):
        if arguments[:1] != ("-S",):
            arguments = ("-S", ".", "-B", str(self.tree)) + arguments
        run = subprocess.run(["cmake", *arguments], cwd=SOURCE_DIR, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)

    def program_ca_bundle(self):
        """The CA bundle compiled into the program (the target viduvorori's build constants)."""
        commands = json.loads((self.tree / "compile_commands.json").read_text())
        constants = [c["command"] for c in commands
                     if c["file"].endswith("/build_constants.cpp")
                     and " -o CMakeFiles/viduvorori.dir/" in c["command"]]
        self.assertEqual(len(constants), 1)
        match = re.search(r'-DVIDUVORORI_LAB_CA_BUNDLE=\\"([^"\\]*)\\"', constants[0])
        self.assertIsNotNone(match, constants[0])
        return match[1]


if __name__ == "__main__":
    unittest.main()
