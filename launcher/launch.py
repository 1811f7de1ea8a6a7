#!/usr/bin/python3
"""Starts the whole arm system from a deployment file and hands the terminal
to the operator console.

Run folder layout (default run/<date>-<time> in the repository):
    model -> the repository's model/ folder
    components/<name>/            working folder of each process, so that
                                  "<cwd>/../../model/..." finds the model, and
                                  of each component of a group (its
                                  working_directory property)
    components/<name>/log/        the component's log files
    components/<name>/output.txt  the process's standard output and error (a
                                  group's under the group's name)
    components/naming/            omniNames data and output
    pids                          "<name> <pid>" of every process started
    run-id                        tells the hosts that share this folder from
                                  those whose log folders are copied back

Processes on a host of the deployment's host records are started through the
host's prefix (default "ssh <address>") with launcher/host.sh, which makes the
same run folder layout there (the same tree at the same path on every host).

The run ends when the console exits or enters its error state (the menu's
"else : exit") or on Ctrl-C; the counts of lost steps and the overruns of
every component but the console are printed, one line each, every process
started is then stopped by its PID, the logs are listed and the plot tool
turns them into pictures.

    launch.py [--deploy FILE] [--build DIR] [--run-dir DIR] [--naming HOST:PORT]
              [--external-naming] [--no-plot] [--no-viewer] [--viewer-address HOST:PORT]
    launch.py rewire NAME... --run-dir DIR [...]   wire and activate components
                                                   again (after a restart by hand)
    launch.py restart NAME... --run-dir DIR [...]  stop components where they run,
                                                   start them there again, rewire
                                                   (a group's member: the group)
"""

import argparse
import ctypes
import functools
import os
import re
import signal
import socket
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy  # noqa: E402
import rttool  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_HOST = "rtcd/rtcd"  # the host process of a group, in the build folder
HOST_AGENT = os.path.join(REPO, "launcher", "host.sh")
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 5.0
CONSOLE_POLL_S = 0.5
PR_SET_PDEATHSIG = 1
# The deployment's 3D viewer component: --no-viewer leaves it out.
VIEWER = "viewer"
VIEWER_ADDRESS = "127.0.0.1:8089"


class LaunchError(Exception):
    """A step of the launch failed; the message is one line for the user."""


def say(text, end="\n"):
    sys.stdout.write(text + end)
    sys.stdout.flush()


def _end_with_launcher():
    """In the child before exec: SIGTERM when the launcher dies, so that a
    killed launcher leaves no process behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


@functools.lru_cache(maxsize=None)
def is_own_address(address):
    """True when `address` belongs to this machine (a socket can be bound to it)."""
    try:
        with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


def last_line(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").strip().splitlines()
        return lines[-1].strip() if lines else ""
    except OSError:
        return ""


def counts_text(shown):
    """'steps 41231, stale_state_steps 3; 0 overruns': the counts and the
    execution context's overruns in the text of `rtctl show`."""
    counts, overruns = None, None
    for line in shown.splitlines():
        if line.startswith("  counts: "):
            counts = line[len("  counts: "):]
        elif line.startswith("  execution context: "):
            found = re.search(r"(\d+) overruns", line)
            overruns = found.group(1) if found else None
    return "; ".join(([counts] if counts else []) +
                     [f"{overruns} overruns" if overruns is not None else "overruns not known"])


def ended_text(returncode):
    """How a process ended: "ended with status 1", "was killed by SIGKILL"."""
    if returncode is not None and returncode < 0:
        try:
            return f"was killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"was killed by signal {-returncode}"
    return f"ended with status {returncode}"


class Started:
    """A process this launcher started, stopped only through its own PID: here
    by a signal, on another host (`host`) through the host agent."""

    def __init__(self, name, popen, cwd, where="", host=None, run_path=""):
        self.name = name
        self.popen = popen
        self.cwd = cwd
        self.where = where          # "" here, " on host B (10.0.0.2)" on a declared host
        self.host = host
        self.stop_argv = host.command([HOST_AGENT, "stop", run_path, name]) if host else None
        self.stopper = None

    def running(self):
        return self.popen.poll() is None

    def ended(self):
        """One line: which process ended, how, and where its output is."""
        return (f"{self.name}{self.where} {ended_text(self.popen.returncode)}; "
                f"see {os.path.join(self.cwd, 'output.txt')}")

    def terminate(self):
        if self.stop_argv:
            # Through the host: it stops what runs there now, a restarted process too.
            self.stopper = subprocess.Popen(self.stop_argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.running():
            self.popen.send_signal(signal.SIGTERM)

    def reap(self, deadline):
        """Waits for the process until `deadline` (monotonic), then kills it."""
        try:
            self.popen.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            say(f"  {self.name} did not stop within {STOP_TIMEOUT_S:.0f} s; killed")
            self.popen.kill()
            self.popen.wait()
        if self.stopper is not None:
            self.stopper.wait()


class RunFolder:
    """The run folder of one launch (see the module comment)."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        os.makedirs(os.path.join(self.path, "components"), exist_ok=True)
        model = os.path.join(self.path, "model")
        if not os.path.lexists(model):
            os.symlink(os.path.join(REPO, "model"), model)
        id_file = os.path.join(self.path, "run-id")
        if not os.path.exists(id_file):
            with open(id_file, "w", encoding="utf-8") as f:
                f.write(uuid.uuid4().hex + "\n")
        with open(id_file, encoding="utf-8") as f:
            self.run_id = f.read().strip()

    def work_dir(self, name):
        d = os.path.join(self.path, "components", name)
        os.makedirs(os.path.join(d, "log"), exist_ok=True)
        return d

    def record_pid(self, name, pid):
        with open(os.path.join(self.path, "pids"), "a", encoding="utf-8") as f:
            f.write(f"{name} {pid}\n")

    def record_replaced(self, name, pid):
        with open(os.path.join(self.path, "replaced"), "a", encoding="utf-8") as f:
            f.write(f"{name} {pid}\n")

    def newest_pids(self):
        """The last PID recorded for each name."""
        return dict(self._records("pids"))

    def replaced_pids(self):
        """The recorded PIDs that a restart stopped."""
        return {pid for _, pid in self._records("replaced")}

    def _records(self, file):
        records = []
        try:
            with open(os.path.join(self.path, file), encoding="utf-8") as f:
                for line in f:
                    name, _, pid = line.partition(" ")
                    if pid.strip().isdigit():
                        records.append((name, int(pid)))
        except OSError:
            pass
        return records


def default_run_dir():
    base = os.path.join(REPO, "run", time.strftime("%Y%m%d-%H%M%S"))
    path, n = base, 1
    while os.path.exists(path):
        n += 1
        path = f"{base}-{n}"
    return path


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(predicate, what, started=None, timeout_s=START_TIMEOUT_S):
    """Polls `predicate` until true; fails early when `started` has ended."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return
        if started is not None and not started.running():
            output = os.path.join(started.cwd, "output.txt")
            reason = last_line(output)
            raise LaunchError(f"{started.name}{started.where} {ended_text(started.popen.returncode)} "
                              f"before {what}"
                              + (f": {reason}" if reason else f"; see {output}"))
        time.sleep(0.05)
    raise LaunchError(f"timed out after {timeout_s:.0f} s waiting for {what}")


def viewer_url(d):
    host, _, port = d.option(VIEWER, "viewer.address", VIEWER_ADDRESS).rpartition(":")
    return f"http://{host}:{port}/"


def stop_pid(pid):
    """SIGTERM to a process this launcher's run recorded, SIGKILL after STOP_TIMEOUT_S."""
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while time.monotonic() < deadline:
            time.sleep(0.05)
            os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def program_path(build, program):
    return program if os.path.isabs(program) else os.path.join(build, program)


class Launcher:
    def __init__(self, deployment, build, run, external_naming):
        self.d = deployment
        self.build = build
        self.run = run
        self.external_naming = external_naming
        self.tool = rttool.RtTool(build, deployment.naming)
        self.started = []
        self.step = 0
        local = [p for p in deployment.processes if self.starts_here(p)]
        local += [c for c in deployment.components
                  if c.program and self.starts_here(c) and deployment.group_of(c.name) is None]
        local += [g for g in deployment.groups if self.starts_here(g)]
        self.steps = (1 + len(local) + len(deployment.components)   # naming, starts, waits
                      + len(deployment.connections) + 1)            # wiring, activation

    def progress(self, text):
        self.step += 1
        say(f"[{self.step:2d}/{self.steps}] {text}")

    def starts_here(self, entry):
        """True when this launcher starts `entry` (on this machine or through
        its host's prefix); false for one that is only waited for."""
        return entry.host in self.d.hosts or deploy.is_local(entry.host)

    def remote_host(self, entry):
        """The declared host of `entry` when that is another machine, else None."""
        host = self.d.host_of(entry)
        return host if host is not None and not is_own_address(host.address) else None

    def where(self, entry):
        host = self.d.host_of(entry)
        return f" on host {host.name} ({host.address})" if host is not None else ""

    def spawn(self, name, argv, console=False, entry=None, detached=False):
        """Starts `argv` for `name`, through the prefix of its host when that is
        another machine; its output goes to <work dir>/output.txt either way.
        A detached process outlives this launcher (a restart's)."""
        cwd = self.run.work_dir(name)
        host = self.remote_host(entry) if entry is not None else None
        if host is not None:
            argv = host.command([HOST_AGENT, "start", self.run.path, name] + argv)
        if console:
            popen = subprocess.Popen(argv, cwd=cwd, preexec_fn=_end_with_launcher)
        else:
            with open(os.path.join(cwd, "output.txt"), "ab") as out:
                popen = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True,
                                         preexec_fn=None if detached else _end_with_launcher)
        started = Started(name, popen, cwd, self.where(entry) if entry is not None else "", host, self.run.path)
        self.started.append(started)
        self.run.record_pid(name, popen.pid)
        return started

    def check_programs(self):
        programs = [(e.program, os.X_OK) for e in self.d.processes + self.d.components
                    if e.program and self.starts_here(e) and self.remote_host(e) is None
                    and self.d.group_of(e.name) is None]
        for g in self.d.groups:
            if self.starts_here(g) and self.remote_host(g) is None:
                programs.append((GROUP_HOST, os.X_OK))
                programs += [(self.d.component(m).program, os.R_OK) for m in g.members]
        for program, mode in programs:
            path = program_path(self.build, program)
            if not os.access(path, mode):
                raise LaunchError(f"{'module' if mode == os.R_OK else 'program'} not found: {path} "
                                  f"(build first: scripts/build.sh)")

    def start_naming(self):
        """Starts omniNames on this machine (loopback only) or on the declared
        host with the naming address, listening on that address."""
        host, _, port = self.d.naming.rpartition(":")
        port = int(port)
        entry = next((deploy.Process("naming", h.name, "omniNames", "", []) for h in self.d.hosts.values()
                      if h.address == host), None)
        if self.external_naming or (entry is None and not deploy.is_local(host)):
            self.progress(f"naming service {self.d.naming} (not started here)")
            wait_until(lambda: self.tool.naming_reachable(), f"the naming service {self.d.naming}")
            return
        address = host if entry is not None else "127.0.0.1"
        where = self.where(entry) if entry is not None else ""
        self.progress(f"naming service {self.d.naming}{where}")
        if (entry is None or self.remote_host(entry) is None) and listening(address, port):
            raise LaunchError(f"port {port} is in use; stop what listens there, or pass "
                              f"--naming 127.0.0.1:<port> or --external-naming")
        data = self.run.work_dir("naming")
        started = self.spawn("naming", ["omniNames", "-start", str(port), "-datadir", data,
                                        "-always", "-ORBendPoint", f"giop:tcp:{address}:{port}"],
                             entry=entry)
        wait_until(lambda: listening(address, port), f"the naming service to listen{where}", started)

    def manager_argv(self, entry, program=None, options=None):
        """The command line of a process or component (or of a group's host,
        with `program` and `options` given): on a declared host it listens on
        the host's address (and loopback) unless its options say otherwise."""
        argv = [program_path(self.build, program or entry.program), "-o", f"corba.nameservers:{self.d.naming}"]
        host = self.d.host_of(entry)
        options = list(entry.options if options is None else options)
        if host is not None and not any(o.startswith(("corba.endpoints:", "corba.endpoint:")) for o in options):
            options.append(f"corba.endpoints:{host.address}:,127.0.0.1:")
        for opt in options:
            argv += ["-o", opt]
        return argv

    def group_argv(self, group):
        """rtcd with the members' modules preloaded and the members created,
        each with its own properties and working directory."""
        modules, creates = [], []
        for name in group.members:
            c = self.d.component(name)
            modules.append(program_path(self.build, c.program))
            props = [f"instance_name={c.instance}", f"working_directory={self.run.work_dir(name)}"]
            props += ["=".join(opt.split(":", 1)) for opt in c.options if not deploy.is_process_option(opt)]
            creates.append(os.path.splitext(os.path.basename(c.program))[0] + "?" + "&".join(props))
        options = group.options + [f"manager.modules.preload:{','.join(modules)}",
                                   f"manager.components.precreate:{','.join(creates)}"]
        return self.manager_argv(group, GROUP_HOST, options)

    def start_processes(self):
        for p in self.d.processes:
            if not self.starts_here(p):
                continue
            self.progress(f"{p.name}: {p.program}{self.where(p)}")
            started = self.spawn(p.name, self.manager_argv(p), entry=p)
            wait_until(lambda: self.tool.bound(p.bound_name),
                       f"{p.bound_name} of {p.name}{self.where(p)} in the naming service", started)

    def start_components(self, names=None):
        """Starts the local components (all but the console) and waits for every
        component of `names` (default: all) in the naming service."""
        waits = []
        hosts = {}  # group name -> its started host process
        for g in self.d.groups:
            if self.starts_here(g) and (names is None or set(g.members) & set(names)):
                self.progress(f"{g.name}: {GROUP_HOST} with {', '.join(g.members)}{self.where(g)}")
                hosts[g.name] = self.spawn(g.name, self.group_argv(g), entry=g)
        for c in self.d.components:
            if names is not None and c.name not in names:
                continue
            started = None
            group = self.d.group_of(c.name)
            if group is not None:
                started = hosts.get(group.name)
            elif c.program and self.starts_here(c):
                if c.name == self.d.console:
                    waits.append((c, None))
                    continue
                if c.name == VIEWER and deploy.is_local(c.host):
                    self.check_viewer_address()
                self.progress(f"{c.name}: {c.program}{self.where(c)}" +
                              (f" (serves {viewer_url(self.d)})" if c.name == VIEWER else ""))
                started = self.spawn(c.name, self.manager_argv(c), entry=c)
            waits.append((c, started))
        for c, started in waits:
            if c.name == self.d.console:
                continue
            self.progress(f"{c.name}: waiting for {c.instance}")
            wait_until(lambda: self.tool.exists(c.instance),
                       f"{c.instance} of {c.name}{self.where(c)} in the naming service", started)

    def check_viewer_address(self):
        host, _, port = self.d.option(VIEWER, "viewer.address", VIEWER_ADDRESS).rpartition(":")
        if port.isdigit() and int(port) > 0 and listening(host.strip("[]"), int(port)):
            raise LaunchError(f"port {port} is in use, so the viewer cannot serve there; stop what "
                              f"listens there, or pass --viewer-address 127.0.0.1:<port> or --no-viewer")

    def start_console(self):
        c = self.d.component(self.d.console)
        self.progress(f"{c.name}: {c.program}{self.where(c)} (gets the terminal)")
        started = self.spawn(c.name, self.manager_argv(c), console=True, entry=c)
        self.progress(f"{c.name}: waiting for {c.instance}")
        wait_until(lambda: self.tool.exists(c.instance),
                   f"{c.instance} of {c.name}{self.where(c)} in the naming service", started)
        return started

    def wire(self, connections, replace=False):
        """Makes the connections; with `replace`, whatever joins the two ports
        now (a live connector, or the half of a dropped one) goes first."""
        for conn in connections:
            src = self.d.component(conn.source[0]).instance
            dst = self.d.component(conn.target[0]).instance
            arrow = "->" if conn.kind == "connect" else "<->"
            properties = list(conn.properties)
            # Both ends in one host process: a direct connection, when it is
            # synchronous and the record asks for no interface type itself.
            group = self.d.group_of(conn.source[0])
            if (group is not None and conn.target[0] in group.members and deploy.is_synchronous(conn)
                    and not any(p.startswith("dataport.interface_type:") for p in properties)):
                properties.append("dataport.interface_type:direct")
                arrow = "=>"
            self.progress(f"{conn.source[0]}.{conn.source[1]} {arrow} {conn.target[0]}.{conn.target[1]}")
            if replace:
                self.tool.disconnect(src, conn.source[1], dst, conn.target[1])
            self.tool.connect(src, conn.source[1], dst, conn.target[1], properties)

    def activate(self, names, unless_active=False):
        self.progress("activating " + ", ".join(names))
        for name in names:
            instance = self.d.component(name).instance
            if unless_active and self.tool.state(instance) == "ACTIVE":
                continue
            self.tool.activate(instance)

    def stop_all(self):
        """Stops every process started here: all at once, the naming service
        after the others, so that they can still unbind their names."""
        others = [s for s in reversed(self.started) if s.name != "naming"]
        naming = [s for s in self.started if s.name == "naming"]
        own = {s.popen.pid for s in self.started}
        for group in (others, naming):
            for started in group:
                started.terminate()
            if group is others:
                self.stop_restarted_here(own)
            deadline = time.monotonic() + STOP_TIMEOUT_S
            for started in group:
                # The host agent's own SIGKILL comes after STOP_TIMEOUT_S.
                started.reap(deadline + (2.0 if started.stop_argv else 0.0))

    def entry(self, name):
        """The process, component or group of the deployment called `name`, or None."""
        return next((e for e in self.d.processes + self.d.components + self.d.groups if e.name == name), None)

    def stop_recorded(self, entry):
        """Stops the newest recorded process of `entry` (for a restart): through
        its host, or here by its PID."""
        pid = self.run.newest_pids().get(entry.name)
        if pid is not None:
            self.run.record_replaced(entry.name, pid)
        host = self.remote_host(entry)
        if host is not None:
            subprocess.run(host.command([HOST_AGENT, "stop", self.run.path, entry.name]),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            return
        if pid is not None:
            stop_pid(pid)

    def stop_restarted_here(self, own):
        """SIGTERM to the processes a restart started on this machine."""
        for name, pid in self.run.newest_pids().items():
            entry = self.entry(name)
            if pid not in own and entry is not None and self.remote_host(entry) is None:
                stop_pid(pid)

    def collect_logs(self):
        """Copies the work folders of the processes started on other hosts into
        this run folder (nothing to copy from a host that shares it)."""
        by_host = {}
        for started in self.started:
            if started.host is not None:
                by_host.setdefault(started.host.name, (started.host, []))[1].append(started.name)
        for host, names in by_host.values():
            pack = subprocess.run(host.command([HOST_AGENT, "pack", self.run.path, self.run.run_id] + names),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            if pack.returncode == 0 and pack.stdout:
                pack = subprocess.run(["tar", "-xf", "-", "-C", os.path.join(self.run.path, "components")],
                                      input=pack.stdout, capture_output=True, timeout=60)
            if pack.returncode != 0:
                reason = (pack.stderr.decode("utf-8", "replace").strip().splitlines() or ["?"])[-1]
                say(f"  logs of host {host.name} ({host.address}) not collected: {reason}")

    def report_ended(self, reported, console=None):
        """One line for each started process that has ended since the last call;
        one that a restart replaced is said to be so, not reported as a failure."""
        for started in self.started:
            if started is not console and started not in reported and not started.running():
                reported.add(started)
                replaced = started.popen.pid in self.run.replaced_pids()
                say(f"{started.name}{started.where}: replaced by a restart" if replaced else started.ended())

    def report_counts(self):
        """One line per component with its counts of lost steps and its execution
        context's overruns since activation, read from the running components
        before they are stopped. The console is left out: its cycle waits for
        the keyboard by design, so its overruns say nothing."""
        components = [c for c in self.d.components if c.name != self.d.console]
        shown = self.tool.show_all([c.instance for c in components])
        say("Lost steps and overruns since activation:")
        for c in components:
            text = shown.get(c.instance)
            say(f"  {c.name} ({c.instance}): " + (counts_text(text) if text is not None else "did not answer"))

    def report(self, plot):
        say(f"Run folder: {self.run.path}")
        for c in self.d.components + self.d.processes:
            log = os.path.join(self.run.path, "components", c.name, "log")
            if os.path.isdir(log) and os.listdir(log):
                say(f"  logs of {c.name}: {log}")
        say(f"  process output: {os.path.join(self.run.path, 'components', '<name>', 'output.txt')}")
        if plot:
            plotter = os.path.join(REPO, "tools", "plot", "plot_logs.py")
            result = subprocess.run([plotter, self.run.path], capture_output=True, text=True)
            if result.returncode == 0:
                say(result.stdout.rstrip())
            else:
                say("  plotting failed: " + (result.stderr.strip().splitlines() or ["?"])[-1])


def watch(launcher, console):
    """Returns when the console process has ended or its component is in error
    (never without a console); says which other process has ended meanwhile."""
    instance = launcher.d.component(launcher.d.console).instance if console else None
    reported = set()
    while console is None or console.running():
        launcher.report_ended(reported, console)
        if console is None:
            time.sleep(CONSOLE_POLL_S)
            continue
        try:
            console.popen.wait(CONSOLE_POLL_S)
            break
        except subprocess.TimeoutExpired:
            pass
        if launcher.tool.state(instance) == "ERROR":
            break


def interrupt(signum, frame):
    raise KeyboardInterrupt


def run_system(args, d):
    # Ctrl-C and SIGTERM both end the run cleanly, also when the launcher was
    # started with SIGINT ignored (as background jobs of scripts are).
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    run = RunFolder(args.run_dir or default_run_dir())
    launcher = Launcher(d, args.build, run, args.external_naming)
    t0 = time.monotonic()
    status = 0
    up = False
    try:
        launcher.check_programs()
        launcher.start_naming()
        launcher.start_processes()
        launcher.start_components()
        console = launcher.start_console() if d.console else None
        launcher.wire(d.connections)
        launcher.activate([c.name for c in d.components if c.name != d.console])
        up = True
        say(f"System up in {time.monotonic() - t0:.1f} s; run folder {run.path}")
        if any(c.name == VIEWER for c in d.components):
            say(f"3D view of the arm: {viewer_url(d)}")
        if console is not None:
            launcher.tool.activate(d.component(d.console).instance)
        watch(launcher, console)
    except KeyboardInterrupt:
        say("")
    except (LaunchError, rttool.RtToolError) as e:
        say(f"launch failed: {e}")
        status = 1
    except Exception as e:  # an unforeseen fault still ends in the orderly stop below
        say(f"launch failed: {type(e).__name__}: {e}")
        status = 1
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if up:
        launcher.report_counts()
    say("Stopping every process ...")
    launcher.stop_all()
    launcher.collect_logs()
    launcher.report(plot=not args.no_plot)
    return status


def rewire(args, d, names, restart=False):
    """Wires the components `names` of the running system again and activates
    them; with `restart`, first stops each where it runs and starts it there
    again (all before any is wired, so that they find each other). A member of
    a group is restarted with its group's process, so with every other member."""
    verb = "restart" if restart else "rewire"
    if not args.run_dir:
        raise LaunchError(f"{verb} needs the run folder of the running system (--run-dir)")
    launcher = Launcher(d, args.build, RunFolder(args.run_dir), True)
    components = [d.component(name) for name in names]
    processes = []  # to restart: components and groups, each once
    for c in components if restart else []:
        group = d.group_of(c.name)
        if group is None and (not c.program or not launcher.starts_here(c) or c.name == d.console):
            raise LaunchError(f"{c.name} is not started by the launcher: restart it where it runs, "
                              f"then rewire it")
        if (group or c) not in processes:
            processes.append(group or c)
    if processes:
        names = [m for p in processes for m in (p.members if isinstance(p, deploy.Group) else [p.name])]
    launcher.steps = len(processes) + len(d.connections_of(*names)) + 1
    for p in processes:
        launcher.stop_recorded(p)
    waits = [] if restart else [(c, None) for c in components]
    for p in processes:
        if isinstance(p, deploy.Group):
            launcher.progress(f"{p.name}: restarting {GROUP_HOST} with {', '.join(p.members)}{launcher.where(p)}")
            started = launcher.spawn(p.name, launcher.group_argv(p), entry=p, detached=True)
            waits += [(d.component(m), started) for m in p.members]
        else:
            launcher.progress(f"{p.name}: restarting {p.program}{launcher.where(p)}")
            waits.append((p, launcher.spawn(p.name, launcher.manager_argv(p), entry=p, detached=True)))
    for c, started in waits:
        wait_until(lambda: launcher.tool.exists(c.instance),
                   f"{c.instance} of {c.name}{launcher.where(c)} in the naming service", started)
    launcher.wire(d.connections_of(*names), replace=True)
    # A restarted one is inactive; a rewired one may run on.
    launcher.activate(names, unless_active=True)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Start the arm system from a deployment file.")
    parser.add_argument("command", nargs="*", help="nothing, or: rewire NAME..., or: restart NAME...")
    parser.add_argument("--deploy", default=os.path.join(REPO, "launcher", "local.deploy"))
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--run-dir")
    parser.add_argument("--naming", help="naming service address, overriding the file's")
    parser.add_argument("--external-naming", action="store_true",
                        help="use a naming service that is already running")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--no-viewer", action="store_true", help="leave the 3D viewer out")
    parser.add_argument("--viewer-address", help="HOST:PORT the viewer serves on, overriding the file's")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    try:
        d = deploy.load(args.deploy)
        if args.naming:
            d.naming = args.naming
        has_viewer = any(c.name == VIEWER for c in d.components)
        if args.no_viewer and has_viewer:
            d.leave_out(VIEWER)
        elif args.viewer_address and has_viewer:
            d.set_option(VIEWER, "viewer.address", args.viewer_address)
        if not args.command:
            return run_system(args, d)
        if len(args.command) >= 2 and args.command[0] in ("rewire", "restart"):
            return rewire(args, d, args.command[1:], restart=args.command[0] == "restart")
        parser.error("unknown command: " + " ".join(args.command))
    except (deploy.DeployError, LaunchError, rttool.RtToolError, KeyError) as e:
        say(f"launch failed: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
