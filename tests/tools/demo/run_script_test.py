#!/usr/bin/env python3
"""The shell entry points: `./run ports` (the check `./run test` makes up
front), the commands `./run help` lists, ZELTO_JOBS, `./run check`'s suites
and `./run format` without clang-format, and tools/demo/demo.sh's clean-up
and advice. Only ephemeral loopback ports; the builds, ctest and the demo run
with stand-in programs, so nothing here builds or binds a default address."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
RUN = os.path.join(ROOT, "run")
DEMO = os.path.join(ROOT, "tools", "demo", "demo.sh")

# What zelto-devserver prints when port 80 is refused (its text, placeholder included).
REFUSED_80 = """cannot listen on 127.0.0.2:80 for the account service (TCP): permission denied.
  Ports below 1024 need root or CAP_NET_BIND_SERVICE. Run as root, or grant it once:
    sudo setcap cap_net_bind_service=+ep /path/to/zelto-devserver
  or move the service with --account IP:PORT (clients with the default settings will not find it there)."""


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RunPorts(unittest.TestCase):
    def ports(self, specs, *args):
        env = dict(os.environ, TEST_ZELTO_DEFAULT_ADDRESSES=" ".join(specs))
        return subprocess.run([RUN, "ports", *args], env=env, capture_output=True, text=True,
                              timeout=60)

    def test_names_each_address_in_use_in_one_line(self):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        tcp.listen(1)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        free = free_port(socket.SOCK_STREAM)
        try:
            held_tcp, held_udp = tcp.getsockname()[1], udp.getsockname()[1]
            r = self.ports([f"tcp:127.0.0.1:{held_tcp}", f"udp:127.0.0.1:{held_udp}",
                            f"tcp:127.0.0.1:{free}"])
        finally:
            tcp.close()
            udp.close()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        self.assertTrue(lines[0].startswith("run: default addresses in use: "), lines[0])
        self.assertIn(f"127.0.0.1:{held_tcp}/tcp", lines[0])
        self.assertIn(f"127.0.0.1:{held_udp}/udp", lines[0])
        self.assertNotIn(f":{free}", lines[0])
        if ", pid " in lines[0]:  # the holder, where ss can tell: this process
            self.assertIn(f"pid {os.getpid()})", lines[0])

    def test_free_addresses_pass(self):
        r = self.ports([f"tcp:127.0.0.1:{free_port(socket.SOCK_STREAM)}",
                        f"udp:127.0.0.1:{free_port(socket.SOCK_DGRAM)}"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("run: the default addresses are free", r.stdout)

    def test_lists_the_tests_that_hold_the_lock(self):
        build = tempfile.mkdtemp(prefix="zelto-run-ports.")
        try:
            with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
                f.write('add_test([=[Session/Case.On/Default]=] "/bin/true")\n'
                        'set_tests_properties([=[Session/Case.On/Default]=] PROPERTIES '
                        'RESOURCE_LOCK "zelto_default_ports")\n'
                        'add_test([=[elsewhere]=] "/bin/true")\n'
                        'set_tests_properties([=[elsewhere]=] PROPERTIES RESOURCE_LOCK "other")\n'
                        'add_test([=[plain]=] "/bin/true")\n')
            r = self.ports([f"tcp:127.0.0.1:{free_port(socket.SOCK_STREAM)}"], build)
        finally:
            shutil.rmtree(build)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"run: 1 tests of {build} need them:\n  Session/Case.On/Default\n", r.stdout)


def dispatched_commands():
    """The commands run's final case statement dispatches, from its source."""
    with open(RUN) as f:
        text = f.read()
    body = text[text.rindex('case "${1:-}" in'):]
    body = body[:body.index("\nesac")]
    names = []
    for label in re.findall(r"^  ([^)\s][^)]*)\)", body, re.M):
        names += [n for n in label.split("|") if n != "*" and not n.startswith("-")]
    return names


class RunCommands(unittest.TestCase):
    """The commands around the builds, over stand-ins for cmake, ctest, ninja,
    dpkg-query and npm that log how they were called."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelto-run-cmds.")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.dir, "calls")
        for tool in ("cmake", "ctest", "ninja"):
            # --show-only is how run lists tests: FAKE_TESTS, else none.
            self.stand_in(tool, f'echo "{tool} $*" >>"$FAKE_CALLS"\n'
                                'case "$*" in *--show-only*) printf %s "$FAKE_TESTS" ;; esac\n')
        self.stand_in("dpkg-query", 'echo "install ok installed"\n')
        self.stand_in("npm", "exit 0\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def stand_in(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def run_cmd(self, *args, **env):
        env.setdefault("TEST_ZELTO_DEFAULT_ADDRESSES",
                       f"tcp:127.0.0.1:{free_port(socket.SOCK_STREAM)}")
        env.setdefault("FAKE_TESTS", '{"tests": []}')
        full = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                    FAKE_CALLS=self.calls, **env)
        return subprocess.run([RUN, *args], env=full, capture_output=True, text=True, timeout=120)

    def logged(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_help_lists_every_dispatched_command(self):
        r = self.run_cmd("help")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = {line.split()[0] for line in r.stdout.splitlines() if line.startswith("  ")}
        commands = dispatched_commands()
        self.assertGreaterEqual(len(commands), 10, commands)
        for name in commands:
            self.assertIn(name, listed, f"./run help does not list {name}:\n{r.stdout}")
        for name in listed:
            self.assertIn(name, commands, f"./run help lists {name}, which run does not dispatch")
        self.assertEqual(self.logged(), [], "help built or tested something")

    def test_zelto_jobs_reaches_the_build_and_ctest(self):
        r = self.run_cmd("check", "protocol", ZELTO_JOBS="3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = self.logged()
        builds = [c for c in calls if c.startswith("cmake --build")]
        runs = [c for c in calls if c.startswith("ctest") and "--show-only" not in c]
        self.assertTrue(builds, calls)
        self.assertEqual(len(runs), 1, calls)
        for c in builds + runs:
            self.assertRegex(c, r" -j 3( |$)", c)
        self.assertIn("/build/normal/tests/protocol", runs[0])
        for bad in ("0", "x", "-2"):
            with self.subTest(ZELTO_JOBS=bad):
                r = self.run_cmd("build", ZELTO_JOBS=bad)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f'ZELTO_JOBS must be a positive whole number, not "{bad}"', r.stderr)

    def test_check_keeps_busy_default_address_tests_out_beside_a_given_exclude(self):
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        tests = {"tests": [{"name": "Needs.Defaults", "properties": [
            {"name": "RESOURCE_LOCK", "value": ["zelto_default_ports"]}]}]}
        try:
            r = self.run_cmd("check", "protocol", "--", "-E", "Slow", "-R", "Frame",
                             TEST_ZELTO_DEFAULT_ADDRESSES=f"tcp:127.0.0.1:{held.getsockname()[1]}",
                             FAKE_TESTS=json.dumps(tests))
        finally:
            held.close()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("not running the default-address tests", r.stdout)
        runs = [c for c in self.logged() if c.startswith("ctest") and "--show-only" not in c]
        self.assertEqual(len(runs), 1, self.logged())
        self.assertIn(" -R Frame", runs[0])
        excludes = re.findall(r" -E (\S+)", runs[0])
        self.assertEqual(len(excludes), 1, runs[0])  # ctest keeps only the last one
        self.assertRegex("Needs.Defaults", excludes[0])
        self.assertRegex("Slow", excludes[0])
        self.assertNotRegex("Needs.Other", excludes[0])

    def test_check_with_an_unknown_suite_fails_before_building(self):
        r = self.run_cmd("check", "protocol", "no_such_suite")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn('run: unknown suite "no_such_suite": a suite is a folder of tests/', r.stderr)
        self.assertRegex(r.stderr, r"\bprotocol\b")
        self.assertEqual(self.logged(), [], "an unknown suite still built or ran something")

    def test_format_without_clang_format_says_so(self):
        # A PATH with the usual tools but neither clang-format nor git-clang-format.
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        for d in ("/usr/local/bin", "/usr/bin", "/bin"):
            for name in os.listdir(d) if os.path.isdir(d) else []:
                dest = os.path.join(tools, name)
                if "clang-format" in name or os.path.lexists(dest):
                    continue
                os.symlink(os.path.join(d, name), dest)
        r = subprocess.run([RUN, "format"], env=dict(os.environ, PATH=tools), capture_output=True,
                           text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("clang-format is not installed", r.stderr)
        self.assertIn("apt-get install", r.stderr)


class DemoScript(unittest.TestCase):
    """demo.sh over stand-in programs in a fake build tree."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelto-demo-test.")
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")  # the demo's TMPDIR: must stay empty
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.build = os.path.join(self.dir, "build")
        self.devserver = os.path.join(self.build, "tools", "devserver", "zelto-devserver")
        # A client that reads its commands and never answers.
        self.program(os.path.join(self.build, "tools", "cli", "zelto-cli"),
                     'echo $$ >>"$FAKE_PIDS"\nexec cat >/dev/null\n')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def program(self, path, body):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def demo(self, as_user=None, timeout_s="1"):
        env = dict(os.environ, TMPDIR=self.tmp, ZELTO_DEMO_TIMEOUT=timeout_s,
                   FAKE_PIDS=os.path.join(self.dir, "pids"))
        argv = [DEMO, self.build]
        if as_user is not None and shutil.which("setpriv"):
            argv = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups"] + argv
            open(env["FAKE_PIDS"], "a").close()
            os.chmod(env["FAKE_PIDS"], 0o666)
        return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)

    def assert_cleaned_up(self):
        self.assertEqual(os.listdir(self.tmp), [], "the demo left files behind")
        pids_file = os.path.join(self.dir, "pids")
        if os.path.exists(pids_file):
            with open(pids_file) as f:
                pids = f.read().split()
            self.assertTrue(pids or not os.path.getsize(pids_file))
            for pid in pids:
                with self.assertRaises(ProcessLookupError, msg=f"stand-in {pid} still runs"):
                    os.kill(int(pid), 0)

    def serving_devserver(self):
        self.program(self.devserver, 'echo $$ >>"$FAKE_PIDS"\n'
                     'echo "zelto-devserver web view: http://127.0.0.1:0/"\nexec sleep 600\n')

    def test_refused_port_80_names_the_real_path_for_setcap(self):
        self.program(self.devserver, f"cat >&2 <<'EOF'\n{REFUSED_80}\nEOF\nexit 1\n")
        # The advice is for someone without root: run the demo as nobody when we are root.
        as_user = None
        if os.getuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("setpriv not found: cannot run the demo as nobody")
            reach = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "sh", "-c", 'test -x "$1" && test -r "$1"', "_", DEMO])
            if reach.returncode != 0:
                self.skipTest(f"nobody cannot reach {DEMO} (a folder on the way is closed to others)")
            as_user = 65534
        p = self.demo(as_user=as_user)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, out)
        real = os.path.realpath(self.devserver)
        self.assertIn(f"sudo setcap cap_net_bind_service=+ep {real}\n", out)
        self.assertNotIn("/path/to/", out)
        self.assert_cleaned_up()

    def test_a_failed_demo_leaves_nothing_behind(self):
        self.serving_devserver()
        p = self.demo()
        out, _ = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("alice never got onLoginSuccess", out)
        self.assert_cleaned_up()

    def test_an_interrupted_demo_leaves_nothing_behind(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig.name):
                self.serving_devserver()
                p = self.demo(timeout_s="60")
                seen = ""
                deadline = time.monotonic() + 30
                while "both log in" not in seen and time.monotonic() < deadline:
                    line = p.stdout.readline()
                    if not line:
                        break
                    seen += line
                self.assertIn("both log in", seen)
                time.sleep(0.2)
                os.kill(p.pid, sig)
                out, _ = p.communicate(timeout=60)
                self.assertEqual(p.returncode, status, seen + out)
                self.assert_cleaned_up()


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=[sys.argv[0]] + sys.argv[1:])
