"""A run stopped by a signal while it paints on the terminal's alternate
screen puts the terminal back on the user's screen first: run on a
pseudo-terminal of 80 x 25 (TERM=xterm) while this process holds the lock a
run takes on the table, the run is ended by SIGTERM during its wait; what it
wrote ends by leaving the alternate screen, and the table is as it was.

    terminal_signal_test.py PATH/TO/tblmend
"""
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

import dbf

BIN = os.path.abspath(sys.argv[1])


def cap(name):
    return subprocess.run(["tput", "-T", "xterm", name], capture_output=True).stdout


def main():
    work = tempfile.mkdtemp(prefix="tblmend-signal-")
    try:
        path = os.path.join(work, "cust.dbf")
        t = dbf.Table(path, "NAME C(10)", dbf_type="db3")
        t.open(dbf.READ_WRITE)
        for i in range(3):
            t.append(("row %d" % i,))
        t.close()
        with open(path, "r+b") as f:
            f.seek(4)
            f.write(struct.pack("<I", 1))
        before = open(path, "rb").read()
        held = open(path, "r+b")
        fcntl.lockf(held, fcntl.LOCK_EX, 1, 999999999)  # the byte a run locks to hold the table
        pid, fd = pty.fork()
        if pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
            os.chdir(work)
            env = dict(os.environ, TERM="xterm")
            env.pop("NO_COLOR", None)
            os.execve(BIN, [BIN, "cust"], env)
        seen = b""
        deadline = time.time() + 20
        signalled = False
        status = None
        while time.time() < deadline:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
            if not signalled and b"Waiting for process" in seen:
                os.kill(pid, signal.SIGTERM)
                signalled = True
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                try:
                    while True:
                        r, _, _ = select.select([fd], [], [], 0.2)
                        if not r:
                            break
                        chunk = os.read(fd, 65536)
                        if not chunk:
                            break
                        seen += chunk
                except OSError:
                    pass
                break
        if status is None:
            _, status = os.waitpid(pid, 0)
        held.close()
        failures = []
        if not signalled:
            failures.append("the run never said it was waiting: %r" % seen[-300:])
        if status is None or not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGTERM:
            failures.append("the run did not end by its SIGTERM: %r" % status)
        enter, leave = cap("smcup"), cap("rmcup")
        if not seen.startswith(enter):
            failures.append("not painted on the alternate screen")
        if not leave or leave not in seen[seen.rfind(b"Waiting for process"):]:
            failures.append("the alternate screen was not left after the signal: %r" % seen[-200:])
        if open(path, "rb").read() != before:
            failures.append("the table changed")
        if sorted(os.listdir(work)) != ["cust.dbf"]:
            failures.append("files left: %s" % sorted(os.listdir(work)))
        for f in failures:
            print("FAIL " + f)
        print("terminal signal: %s" % ("%d failed" % len(failures) if failures else "all cases passed"))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
