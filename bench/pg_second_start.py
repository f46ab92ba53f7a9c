"""A second start of the local database: the program (windowed mode, no display: the headless
shell) started on a data folder that a first start already made, from its exec to its
"pg: ready" line, next to `pg_ctl start -w` alone on a copy of that cluster with the server
options the program gave it (read back from the cluster's postmaster.opts), in alternating
rounds. As root, both run as the unprivileged test user, since PostgreSQL refuses root."""
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import time

from bench_common import copy_modules, median_range, programs, rounds_order, table_row

try:
    from pg_fixture import PG_BIN, PgInstall, pg_installed, stop  # noqa: E402
except ImportError as e:  # the shared test fixtures are not in this tree
    print(f"pg_second_start: skipped ({e})")
    sys.exit(0)

ROUNDS = max(5, int(os.environ.get("VANTREL_BENCH_ROUNDS", "7")))
GOAL = 1.2
READY = "pg: ready on "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """A private copy of one build with its own data folder, made by one unmeasured start."""

    def __init__(self, binary):
        os.environ["VANTREL_BIN"] = binary  # the copy PgInstall makes
        self.install = PgInstall()
        copy_modules(binary, self.install.app)
        self.home = self.install.new_home("home")
        self.start()

    def start(self):
        """Seconds from the program's exec to its "pg: ready" line on standard error."""
        started = time.monotonic()
        p = self.install.start(self.home)
        try:
            if not p.wait_for_stderr(READY, timeout=300):
                raise RuntimeError(f"the database did not come up; stderr:\n{p.stderr_text()}")
            seconds = time.monotonic() - started
        finally:
            code = stop(p)
            if code != 0:
                raise RuntimeError(f"the program exited {code}; stderr:\n{p.stderr_text()}")
        # A server left running would be adopted by the next start, which then measures nothing.
        deadline = time.monotonic() + 10
        while list(self.home.rglob("postmaster.pid")):
            if time.monotonic() > deadline:
                raise RuntimeError("the program left its database server running")
            time.sleep(0.05)
        return seconds

    def pgdata(self):
        """The cluster's folder: where the server wrote its options."""
        return next(self.home.rglob("postmaster.opts")).parent


class Reference:
    """`pg_ctl start -w` on a copy of a cluster the program made, with the program's options."""

    def __init__(self, program):
        self.install = program.install
        self.pgdata = self.install.root / "reference-pgdata"
        shutil.copytree(program.pgdata(), self.pgdata, symlinks=True,
                        ignore=shutil.ignore_patterns("postmaster.pid", "postmaster.opts"))
        self.install.own(self.pgdata)
        self.log = self.install.root / "reference.log"
        opts = shlex.split((program.pgdata() / "postmaster.opts").read_text())
        self.options = []  # postgres's arguments but its data folder and port
        i = 1
        while i < len(opts):
            if opts[i] in ("-D", "-p"):
                i += 2
                continue
            self.options.append(opts[i])
            i += 1
        self.prefix = (["setpriv", f"--reuid={self.install.user}", f"--regid={self.install.user}", "--init-groups"]
                       if self.install.user else [])
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}

    def pg_ctl(self, *args):
        subprocess.run(self.prefix + [str(PG_BIN / "pg_ctl"), "-D", str(self.pgdata), *args], env=self.env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        options = " ".join(shlex.quote(o) for o in ["-p", str(free_port()), *self.options])
        started = time.monotonic()
        try:
            self.pg_ctl("-l", str(self.log), "-w", "-o", options, "start")
            return time.monotonic() - started
        finally:
            self.pg_ctl("-m", "fast", "-w", "stop")


def main():
    if not pg_installed():
        print(f"pg_second_start: skipped (PostgreSQL 15 is not installed in {PG_BIN})")
        return 0
    entries = {}
    try:
        for label, binary in programs():
            entries[label] = Program(binary)
        reference = Reference(entries["ours"])
        reference.start()  # unmeasured, as the programs' first starts are
        print(f"pg_second_start: postgres options {' '.join(reference.options)}")
        times = {}
        order = list(entries.items()) + [("pg_ctl", reference)]
        for r in range(ROUNDS):
            for label, entry in rounds_order(r, order):
                times.setdefault(label, []).append(entry.start())
    finally:
        for entry in entries.values():
            entry.install.remove()

    print(f"pg_second_start: exec to 'pg: ready' on an existing data folder, s, median (range) of {ROUNDS}, "
          "order alternating")
    for label, values in times.items():
        print(f"  {label:7} {median_range(values, fmt='{:.2f}')}")
    ratio = statistics.median(times["ours"]) / statistics.median(times["pg_ctl"])
    table_row("second start -> \"pg: ready\" (s)", median_range(times["ours"], fmt="{:.2f}"),
              median_range(times["pg_ctl"], fmt="{:.2f}") + " pg_ctl start -w", f"{ratio:.2f} (goal <= {GOAL})",
              before=median_range(times["before"], fmt="{:.2f}") if "before" in times else None, met=ratio <= GOAL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
