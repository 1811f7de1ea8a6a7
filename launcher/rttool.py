"""The launcher's access to the running system: the RT operator tool (rtctl)
for components and ports, and omniORB's nameclt for plain naming bindings."""

import os
import subprocess
import time

CALL_TIMEOUT_S = 20.0
SHOW_TIMEOUT_S = 5.0


class RtToolError(Exception):
    """An operator-tool command failed; the message is the tool's own line."""


class RtTool:
    def __init__(self, build, naming):
        self.rtctl = os.path.join(build, "tools", "rtctl", "rtctl")
        self.naming = naming

    def _run(self, argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=CALL_TIMEOUT_S,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return 124, "", f"{os.path.basename(argv[0])} {' '.join(argv[1:3])}: no answer"
        return r.returncode, r.stdout, r.stderr

    def rtctl_run(self, *args):
        """(status, stdout, stderr) of one rtctl command against this naming service."""
        return self._run([self.rtctl, "-n", self.naming, *args])

    def show_all(self, instances, timeout_s=SHOW_TIMEOUT_S):
        """`rtctl show` of every instance at once: {instance: its output, or None
        when it failed or did not answer within timeout_s}."""
        running = {i: subprocess.Popen([self.rtctl, "-n", self.naming, "show", i], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                   for i in instances}
        deadline = time.monotonic() + timeout_s
        shown = {}
        for instance, process in running.items():
            try:
                out, _ = process.communicate(timeout=max(0.0, deadline - time.monotonic()))
                shown[instance] = out if process.returncode == 0 else None
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                shown[instance] = None
        return shown

    def _must(self, *args):
        status, out, err = self.rtctl_run(*args)
        if status != 0:
            line = (err.strip() or out.strip() or f"rtctl {' '.join(args)} failed").splitlines()[-1]
            raise RtToolError(line)
        return out

    def naming_reachable(self):
        return self._nameclt("list")[0] == 0

    def bound(self, name):
        """True when `name` is bound in the root context of the naming service."""
        return self._nameclt("resolve", name)[0] == 0

    def _nameclt(self, *args):
        return self._run(["nameclt", "-ORBInitRef",
                          f"NameService=corbaloc::{self.naming}/NameService", *args])

    def exists(self, instance):
        return self.state(instance) is not None

    def state(self, instance):
        """The component's life-cycle state word (INACTIVE, ACTIVE, ERROR, ...),
        or None when it cannot be reached."""
        status, out, _ = self.rtctl_run("state", instance)
        if status != 0 or not out.split():
            return None
        return out.split()[-1].upper()

    def connect(self, source, source_port, target, target_port, properties=()):
        options = []
        for p in properties:
            options += ["-p", p.replace(":", "=", 1)]
        self._must("connect", f"{source}:{source_port}", f"{target}:{target_port}", *options)

    def disconnect(self, source, source_port, target, target_port):
        """Removes every connector between the two ports; False when there was none."""
        return self.rtctl_run("disconnect", f"{source}:{source_port}", f"{target}:{target_port}")[0] == 0

    def activate(self, instance):
        self._must("activate", instance)

    def deactivate(self, instance):
        self._must("deactivate", instance)

    def reset(self, instance):
        self._must("reset", instance)
