"""Starting and stopping a benchmark's processes, and what they cost.

A benchmark runs inside session(): a scratch directory and a Processes
registry. Every program it starts through the registry is ended by its own
PID when the session ends, whether the run finished, failed, or was stopped
by Ctrl-C or SIGTERM. Nothing is ever ended by name.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    """A benchmark cannot go on: a tool is missing, a service did not start.

    The message is written as "NAME: message" and the program exits 1.
    """


class Processes:
    """The long-running programs a benchmark started, in order.

    Not thread-safe: one benchmark, one thread.
    """

    def __init__(self):
        self._started = []

    def start(self, argv, **popen_args):
        """Starts argv with subprocess.Popen's arguments; raises OSError."""
        proc = subprocess.Popen(argv, **popen_args)
        self._started.append(proc)
        return proc

    def stop(self, proc, grace_s=10):
        """Ends proc: SIGTERM, then SIGKILL after grace_s. Blocks until then."""
        _stop([proc], grace_s)
        self._started.remove(proc)

    def stop_all(self, grace_s=10):
        """Ends every program still registered, all at once, newest first."""
        _stop(list(reversed(self._started)), grace_s)
        self._started.clear()


def _stop(procs, grace_s):
    for proc in procs:
        # poll() first: a reaped PID may already belong to someone else.
        if proc.poll() is None:
            proc.terminate()
    deadline = time.monotonic() + grace_s
    for proc in procs:
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _exit_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def session(prefix):
    """Yields (work directory, Processes) for one benchmark run.

    On exit, however it comes, stops every registered process by its PID and
    removes the directory. A second Ctrl-C or SIGTERM during that clean-up is
    ignored, so that it cannot leave a process behind.
    """
    signal.signal(signal.SIGTERM, _exit_on_sigterm)
    work = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    processes = Processes()
    try:
        yield work, processes
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def run_main(name, main):
    """Runs main() and exits with its status; 130 after Ctrl-C.

    A BenchError becomes "name: message" on stderr and status 1.
    """
    try:
        status = main()
    except BenchError as e:
        print(f"{name}: {e}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)


def require_tools(tools):
    """Raises BenchError naming the first of tools that is not on PATH."""
    for tool in tools:
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is missing")


def wait_until(what, ready, proc=None, timeout_s=10):
    """Blocks until ready() returns true, at most timeout_s.

    An exception from ready() counts as not ready yet. Raises BenchError when
    the time is up, or at once when proc (the program that should become
    ready) has ended.
    """
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            if ready():
                return
        except Exception:  # pylint: disable=broad-except
            pass
        if proc is not None and proc.poll() is not None:
            raise BenchError(f"{what} ended with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise BenchError(f"{what} did not come up")
        time.sleep(0.05)


def run_measured(argv):
    """Runs argv to its end; returns (stdout text, CPU seconds it used).

    The CPU time is the program's own rusage (user + system, all threads), as
    /usr/bin/time shows it. Raises subprocess.CalledProcessError when it
    fails; kills it when interrupted.
    """
    with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) as proc:
        try:
            out = proc.stdout.read()
            _, wait_status, usage = os.wait4(proc.pid, 0)
        except BaseException:
            proc.kill()
            raise
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, argv, out)
    return out, usage.ru_utime + usage.ru_stime


def cpu_seconds(pid):
    """The user + system CPU time a running process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        # The command name may hold spaces and parentheses: fields count
        # from the last ")".
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def resident_bytes(pid):
    """A running process's resident set (VmRSS) in bytes, 0 if unknown."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def peak_rss_mb(pid):
    """A running process's peak resident set (VmHWM) in MiB, 0 if unknown."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0
