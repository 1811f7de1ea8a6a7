"""Reads a deployment file: the naming service, the processes, the RT
components with their hosts and instance names, and the port connections.

The format is documented at the top of launcher/local.deploy. Run as
"deploy.py FILE" it prints FILE with its includes expanded.
"""

import dataclasses
import os
import re
import shlex
import socket
import stat


class DeployError(Exception):
    """A deployment file that cannot be used; the message names file and line."""


@dataclasses.dataclass
class Host:
    """A machine of the deployment: its processes are started with `prefix`
    followed by the command (default "ssh <address>") and listen on `address`."""
    name: str
    address: str
    prefix: list

    def command(self, words):
        """The argv that runs `words` on this host. ssh joins the words of a
        command into one line for the remote shell, so for it each is quoted."""
        if os.path.basename(self.prefix[0]) == "ssh":
            words = [shlex.quote(w) for w in words]
        return self.prefix + list(words)


@dataclasses.dataclass
class Process:
    """A plain CORBA server that binds `bound_name` in the naming service."""
    name: str
    host: str
    program: str
    bound_name: str
    options: list


@dataclasses.dataclass
class Component:
    """An RT component process; `program` is None when someone else starts it."""
    name: str
    host: str
    program: object
    instance: str
    options: list


@dataclasses.dataclass
class Group:
    """Components run in one host process (rtcd): `options` are its manager
    keys, those of the group record and of its members' process keys."""
    name: str
    members: list
    options: list
    host: str = ""


# Options of a grouped component that belong to its process, not to it.
PROCESS_KEYS = ("manager.", "corba.", "naming.", "logger.", "timer.")


def is_process_option(option):
    return option.startswith(PROCESS_KEYS)


@dataclasses.dataclass
class Connection:
    """A data connection (out-port to in-port) or a service connection."""
    kind: str            # "connect" or "serve"
    source: tuple        # (component name, port name)
    target: tuple
    properties: list     # "key:value" strings for the connector profile


@dataclasses.dataclass
class Deployment:
    naming: str = ""
    processes: list = dataclasses.field(default_factory=list)
    components: list = dataclasses.field(default_factory=list)
    console: str = ""
    connections: list = dataclasses.field(default_factory=list)
    hosts: dict = dataclasses.field(default_factory=dict)  # name -> Host
    groups: list = dataclasses.field(default_factory=list)

    def group_of(self, name):
        """The Group that component `name` runs in, or None."""
        return next((g for g in self.groups if name in g.members), None)

    def host_of(self, entry):
        """The declared Host of a process or component, or None."""
        return self.hosts.get(entry.host)

    def component(self, name):
        for c in self.components:
            if c.name == name:
                return c
        raise KeyError(name)

    def connections_of(self, *names):
        """The connections that have any of the components `names` at an end."""
        return [c for c in self.connections if c.source[0] in names or c.target[0] in names]

    def leave_out(self, name):
        """Drops component `name` and every connection at either end of it."""
        self.components = [c for c in self.components if c.name != name]
        self.connections = [c for c in self.connections if name not in (c.source[0], c.target[0])]

    def set_option(self, name, key, value):
        """Sets `key` in the -o options of component `name`, replacing an earlier value."""
        component = self.component(name)
        component.options = [o for o in component.options if o.partition(":")[0] != key]
        component.options.append(f"{key}:{value}")

    def option(self, name, key, default=None):
        """The value of `key` in the -o options of component `name`."""
        for opt in self.component(name).options:
            k, _, v = opt.partition(":")
            if k == key:
                return v
        return default


def is_local(host):
    return host in ("localhost", "127.0.0.1", socket.gethostname())


# Names of processes and components become folder names under the run folder.
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")


def _check_name(name, where):
    if not _PLAIN_NAME.match(name):
        raise DeployError(f"{where}: name \"{name}\" is not a plain name "
                          f"(letters, digits, '_', '-' and '.', not first)")


def _check_options(options, where):
    for opt in options:
        key, sep, _ = opt.partition(":")
        if not sep or not key:
            raise DeployError(f"{where}: option \"{opt}\" is not <key>:<value>")


def _port(text, names, where):
    comp, sep, port = text.partition(".")
    if not sep or not comp or not port:
        raise DeployError(f"{where}: \"{text}\" is not <component>.<port>")
    if comp not in names:
        raise DeployError(f"{where}: unknown component \"{comp}\"")
    return (comp, port)


@dataclasses.dataclass
class _Record:
    """One record of a deployment file, where it stands and its text without
    the comment."""
    where: str    # "<file>:<line>"
    fields: list
    text: str

    @property
    def key(self):
        return _key(self.fields)


def _key_length(kind):
    return {"naming": 1, "console": 1, "connect": 3, "serve": 3}.get(kind, 2)


def _key(fields):
    """What an including file's record replaces or removes an included one
    by: the kind with the name (host, process, component, group) or with the
    two ends (connect, serve), or the kind alone (naming, console)."""
    return tuple(fields[:_key_length(fields[0])])


def _records(text, source):
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        fields = line.split()
        if fields:
            yield _Record(f"{source}:{number}", fields, line)


def _expand(text, source, including=None, expanded=None):
    """The records of the file `source` with its includes expanded: the
    records of each included file in turn, then the file's own, each record
    in the place of an earlier one of its key from an earlier file.
    `including` holds (real path, path) of the files whose includes lead
    here; `expanded` maps real paths to the records they expanded to."""
    including = including or ((os.path.realpath(source), source),)
    expanded = {} if expanded is None else expanded
    own = list(_records(text, source))
    records, head = [], 0
    while head < len(own) and own[head].fields[0] == "include":
        records = _overlay(records, _include(own[head], source, including, expanded))
        head += 1
    late = next((r for r in own[head:] if r.fields[0] == "include"), None)
    if late is not None:
        raise DeployError(f"{late.where}: include records come before the file's other records")
    return _overlay(records, own[head:])


def _include(record, source, including, expanded):
    """The expanded records of the file that `record` includes."""
    if len(record.fields) != 2:
        raise DeployError(f"{record.where}: expected \"include <path>\"")
    path = os.path.normpath(os.path.join(os.path.dirname(source), record.fields[1]))
    real = os.path.realpath(path)
    reals = [r for r, _ in including]
    if real in reals:
        cycle = [shown for _, shown in including[reals.index(real):]] + [path]
        raise DeployError(f"{record.where}: include cycle: {' -> '.join(cycle)}")
    if real not in expanded:
        try:
            text = _read(path)
        except DeployError as e:
            raise DeployError(f"{record.where}: cannot include {e}") from None
        expanded[real] = _expand(text, path, including + ((real, path),), expanded)
    return expanded[real]


def _overlay(base, layer):
    """`base` with each record of `layer` in the place of the base record of
    its key, or after the others, and without the records that the layer's
    remove records name."""
    merged = list(base)
    places = {}
    for i, r in enumerate(base):
        places.setdefault(r.key, []).append(i)
    for r in layer:
        if r.fields[0] == "remove":
            _remove(merged, places, r)
        elif places.get(r.key):
            merged[places[r.key].pop(0)] = r
        else:
            merged.append(r)
    return [r for r in merged if r is not None]


def _remove(merged, places, record):
    """Removes the base records of the key that `record` names; a component
    takes the connections at either end of it along."""
    target = record.fields[1:]
    if not target or len(target) != _key_length(target[0]):
        raise DeployError(f"{record.where}: expected \"remove <record kind> <name>\", "
                          f"\"remove connect|serve <name>.<port> <name>.<port>\" or \"remove console\"")
    hits = places.pop(_key(target), [])
    if not hits:
        raise DeployError(f"{record.where}: no included record \"{' '.join(target)}\" to remove")
    for i in hits:
        merged[i] = None
    if target[0] == "component":
        for key, hits in places.items():
            if key[0] in ("connect", "serve") and target[1] in (end.partition(".")[0] for end in key[1:]):
                for i in hits:
                    merged[i] = None
                hits.clear()


def parse(text, source="<deployment>"):
    """Parses the text of a deployment file (its includes relative to the
    folder of `source`); raises DeployError on the first fault."""
    return _deployment(_expand(text, source), source)


def _deployment(records, source):
    d = Deployment()
    pending = []  # connection records, checked once every component is known
    console_where = source
    pending_groups = []
    names = set()
    for record in records:
        where, kind, args = record.where, record.fields[0], record.fields[1:]
        if kind == "naming":
            if len(args) != 1 or ":" not in args[0]:
                raise DeployError(f"{where}: expected \"naming <host>:<port>\"")
            host, _, port = args[0].rpartition(":")
            if not host or not port.isdigit() or not 0 < int(port) < 65536:
                raise DeployError(f"{where}: bad naming address \"{args[0]}\"")
            d.naming = args[0]
        elif kind == "host":
            if len(args) < 2:
                raise DeployError(f"{where}: expected \"host <name> <address> [<start-command prefix>]\"")
            if args[0] in d.hosts:
                raise DeployError(f"{where}: host \"{args[0]}\" is declared twice")
            d.hosts[args[0]] = Host(args[0], args[1], args[2:] or ["ssh", args[1]])
        elif kind in ("process", "component"):
            if len(args) < 4:
                raise DeployError(f"{where}: expected \"{kind} <name> <host> <program> "
                                  f"<{'bound name' if kind == 'process' else 'instance'}>\"")
            name, host, program, ident, options = args[0], args[1], args[2], args[3], args[4:]
            _check_name(name, where)
            if name in names:
                raise DeployError(f"{where}: \"{name}\" is declared twice")
            _check_options(options, where)
            names.add(name)
            if kind == "process":
                d.processes.append(Process(name, host, program, ident, options))
            else:
                d.components.append(Component(name, host, None if program == "-" else program,
                                              ident, options))
        elif kind == "console":
            if len(args) != 1:
                raise DeployError(f"{where}: expected \"console <name>\"")
            d.console = args[0]
            console_where = where
        elif kind == "group":
            members = [a for a in args[1:] if ":" not in a]
            if not args or ":" in args[0] or not members:
                raise DeployError(f"{where}: expected \"group <name> <component>... [<key>:<value> ...]\"")
            if args[0] in names:
                raise DeployError(f"{where}: \"{args[0]}\" is declared twice")
            names.add(args[0])
            options = [a for a in args[1:] if ":" in a]
            _check_options(options, where)
            pending_groups.append((where, Group(args[0], members, options)))
        elif kind in ("connect", "serve"):
            if len(args) < 2 or (kind == "serve" and len(args) != 2):
                raise DeployError(f"{where}: expected \"{kind} <name>.<port> <name>.<port>\"")
            _check_options(args[2:], where)
            pending.append((where, kind, args))
        else:
            raise DeployError(f"{where}: unknown record \"{kind}\"")
    if not d.naming:
        raise DeployError(f"{source}: no naming record")
    naming_host, _, naming_port = d.naming.rpartition(":")
    if naming_host in d.hosts:
        d.naming = f"{d.hosts[naming_host].address}:{naming_port}"
    component_names = {c.name for c in d.components}
    for where, kind, args in pending:
        d.connections.append(Connection(kind, _port(args[0], component_names, where),
                                        _port(args[1], component_names, where), args[2:]))
        _check_cycle(d.connections[-1], where)
    if d.console and d.console not in component_names:
        raise DeployError(f"{source}: console \"{d.console}\" is not a component")
    if d.console and d.component(d.console).program is None:
        raise DeployError(f"{console_where}: console \"{d.console}\" has no program (\"-\"); "
                          f"the launcher starts the console to give it the terminal")
    for where, group in pending_groups:
        _check_group(d, group, component_names, where)
        d.groups.append(group)
    return d


def is_synchronous(conn):
    """A data connection pushed inside the writer's write() (flush, the
    default, or direct), so that the reader's listeners run in it."""
    props = dict(p.split(":", 1) for p in conn.properties)
    return (conn.kind == "connect" and props.get("dataport.dataflow_type", "push") == "push"
            and props.get("dataport.subscription_type", "flush") == "flush")


def _check_cycle(conn, where):
    """Refuses a synchronous connection from a component to itself: a write
    on it runs the component's own listener, whose write may come back to the
    port it started from. Cycles through other components are refused by the
    ports when they happen (the file does not say which input drives which
    output, and the chain's own feedback loops are of that kind)."""
    if is_synchronous(conn) and conn.source[0] == conn.target[0]:
        raise DeployError(f"{where}: {conn.source[0]}.{conn.source[1]} -> {conn.target[0]}.{conn.target[1]} "
                          f"is a synchronous connection cycle (a write would come back to its own component); "
                          f"make it dataport.subscription_type:new")


def _check_group(d, group, component_names, where):
    """Checks the members of `group` and gathers its process options."""
    keys = {opt.partition(":")[0]: opt for opt in group.options}
    for name in group.members:
        if name not in component_names:
            raise DeployError(f"{where}: unknown component \"{name}\"")
        if d.group_of(name) is not None or group.members.count(name) > 1:
            raise DeployError(f"{where}: component \"{name}\" is in two groups")
        if name == d.console:
            raise DeployError(f"{where}: the console \"{name}\" needs the terminal of its own process")
        c = d.component(name)
        if c.program is None or not c.program.endswith(".so"):
            raise DeployError(f"{where}: component \"{name}\" of a group needs its module as program "
                              f"(modules/<type>.so)")
        if group.host and c.host != group.host:
            raise DeployError(f"{where}: the components of group \"{group.name}\" are on different hosts")
        group.host = c.host
        for opt in filter(is_process_option, c.options):
            key = opt.partition(":")[0]
            if keys.setdefault(key, opt) != opt:
                raise DeployError(f"{where}: the components of group \"{group.name}\" disagree on {key}")
    group.options = list(keys.values())


def load(path):
    """Reads and parses a deployment file."""
    return parse(_read(path), path)


def expand(path):
    """The deployment file `path` with its includes expanded: the text of a
    file without includes that parses to the same deployment."""
    records = _expand(_read(path), path)
    _deployment(records, path)
    return "".join(r.text + "\n" for r in records)


def _read(path):
    """The text of a deployment file: a regular file of UTF-8 text."""
    try:
        # Non-blocking, so that a FIFO given by mistake cannot hang the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise DeployError(f"{path}: {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise DeployError(f"{path}: not a regular file")
        try:
            data = f.read()
        except OSError as e:
            raise DeployError(f"{path}: {e.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise DeployError(f"{path}:{line}: not UTF-8 text") from None
    return text


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit("usage: deploy.py FILE  (prints FILE with its includes expanded)")
    try:
        sys.stdout.write(expand(sys.argv[1]))
    except DeployError as e:
        sys.exit(str(e))
