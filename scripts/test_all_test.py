#!/usr/bin/env python3
"""`make test`'s script leaves nothing behind, whichever way it ends: each case runs
scripts/test-all.sh in a scratch root whose phases are stand-ins (an install, cmake, ctest and
side builds that record themselves and then succeed, fail or wait), ends it by success, by a
failed phase or by Ctrl-C, and checks that the scratch folder is gone, that no side build still
runs and that the run's status is the failed phase's."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "test-all.sh")

# Each stand-in writes what it saw under $STATE and then does what $STATE/<name> says:
# "ok" (the default), "fail" or "wait" (sleep until killed); with $STATE/<name>.after naming
# another stand-in, only once that one has started ("side-ended": once the side builds ended).
STAND_IN = """#!/bin/sh
name=$(basename "$0")
[ "$name" = tsan.sh ] && [ "${BUILD_ONLY:-}" = 1 ] && name=side
after=$(cat "$STATE/$name.after" 2>/dev/null || true)
if [ "$after" = side-ended ]; then
  until grep -qs "side builds:" "$TEST_BUILD/side-builds.log"; do sleep 0.05; done
elif [ -n "$after" ]; then
  until [ -f "$STATE/$after.pid" ]; do sleep 0.05; done
fi
echo "$TMPDIR" > "$STATE/$name.tmpdir"
echo "${KV_IMAGE_CACHE:-}" > "$STATE/$name.cache"
echo $$ > "$STATE/$name.pid"
what=$(cat "$STATE/$name.want" 2>/dev/null || echo ok)
case $what in
  fail) exit 3 ;;
  wait) exec sleep 300 ;;
esac
exit 0
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child of ours that has ended but not been reaped is not running.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class TestAllCleanup(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="test-all-")
        self.state = os.path.join(self.root, "state")
        self.shm = os.path.join(self.root, "shm")
        bin_dir = os.path.join(self.root, "bin")
        scripts = os.path.join(self.root, "scripts")
        for folder in (self.state, self.shm, bin_dir, scripts):
            os.makedirs(folder)
        shutil.copy(SCRIPT, scripts)
        for path in (os.path.join(scripts, n) for n in ("install-deps.sh", "tsan.sh", "fuzz.sh")):
            self.write_stand_in(path)
        for name in ("cmake", "ctest"):
            self.write_stand_in(os.path.join(bin_dir, name))
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], STATE=self.state,
                        KV_SCRATCH_PARENT=self.shm, TEST_BUILD=os.path.join(self.root, "build"),
                        JOBS="1")
        for name in ("KV_TEST_TMPDIR", "KV_IMAGE_CACHE", "CMAKE_C_COMPILER_LAUNCHER",
                     "CMAKE_CXX_COMPILER_LAUNCHER"):
            self.env.pop(name, None)

    def tearDown(self):
        pid = self.read_pid("side")
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def write_stand_in(self, path):
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, stat.S_IRWXU)

    def want(self, name, what):
        with open(os.path.join(self.state, name + ".want"), "w") as f:
            f.write(what)

    def after(self, name, what):
        with open(os.path.join(self.state, name + ".after"), "w") as f:
            f.write(what)

    def read_pid(self, name):
        try:
            with open(os.path.join(self.state, name + ".pid")) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def start(self):
        return subprocess.Popen(["bash", os.path.join(self.root, "scripts", "test-all.sh")],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True, text=True)

    def wait_for(self, name):
        deadline = time.monotonic() + 60
        while self.read_pid(name) is None:
            self.assertLess(time.monotonic(), deadline, f"{name} never started")
            time.sleep(0.05)

    def check_left_nothing(self, run):
        output = run.stdout.read()
        run.stdout.close()
        self.assertEqual(os.listdir(self.shm), [], output)
        with open(os.path.join(self.state, "cmake.tmpdir")) as f:
            scratch = f.read().strip()
        self.assertTrue(scratch.startswith(self.shm + "/kvtest-run."), scratch)
        # The images the tests share are made in the scratch folder too, not on the disk.
        with open(os.path.join(self.state, "cmake.cache")) as f:
            self.assertEqual(f.read().strip(), scratch + "/image-cache")
        side = self.read_pid("side")
        if side is not None:
            deadline = time.monotonic() + 10
            while alive(side) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(side), "a side build outlived the run\n" + output)
        return output

    def test_success(self):
        run = self.start()
        self.assertEqual(run.wait(timeout=120), 0)
        self.assertIn("in all", self.check_left_nothing(run))
        self.assertIsNotNone(self.read_pid("fuzz.sh"), "every phase ran")

    def test_failed_build(self):
        self.want("cmake", "fail")
        run = self.start()
        self.assertEqual(run.wait(timeout=120), 3)
        self.check_left_nothing(run)
        self.assertIsNone(self.read_pid("ctest"))

    def test_failed_ctest_with_side_builds_running(self):
        self.want("side", "wait")
        self.want("ctest", "fail")
        self.after("ctest", "side")
        run = self.start()
        self.assertEqual(run.wait(timeout=120), 3)
        self.check_left_nothing(run)
        self.assertIsNotNone(self.read_pid("side"), "the side builds had started")

    def test_failed_ctest_after_side_builds_ended(self):
        self.want("ctest", "fail")
        self.after("ctest", "side-ended")
        run = self.start()
        self.assertEqual(run.wait(timeout=120), 3)
        self.check_left_nothing(run)

    def test_ctrl_c_during_ctest(self):
        self.want("side", "wait")
        self.want("ctest", "wait")
        run = self.start()
        self.wait_for("ctest")
        self.wait_for("side")
        # Ctrl-C reaches the terminal's foreground group: the script and its ctest, not the side
        # builds, which run in a group of their own.
        os.killpg(run.pid, signal.SIGINT)
        self.assertEqual(run.wait(timeout=120), 130)
        self.check_left_nothing(run)


if __name__ == "__main__":
    unittest.main()
