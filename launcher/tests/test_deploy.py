#!/usr/bin/python3
"""The deployment file reader: the shipped file, and one clear error per fault."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import deploy  # noqa: E402

GOOD = """
naming 127.0.0.1:2809
process loader localhost modelloader/ModelLoader ModelLoader
component a localhost prog/A A0 exec_cxt.periodic.rate:10
component b robot-pc  -      robot-pc.host_cxt/B0.rtc
console a
connect a.out b.in dataport.buffer.length:1
serve a.svc b.svc
component m localhost prog/M M0
component n localhost prog/N N0
component e localhost modules/E.so E0 manager.rtprio:40
component f robot-pc  modules/F.so F0
component g2 localhost modules/G.so G0 manager.rtprio:30
"""


class ShippedFileTest(unittest.TestCase):
    def test_wires_the_system_as_the_wiring_tables_say(self):
        d = deploy.load(os.path.join(os.path.dirname(HERE), "local.deploy"))
        self.assertEqual(d.naming, "127.0.0.1:2809")
        self.assertEqual([p.bound_name for p in d.processes], ["ModelLoader"])
        self.assertEqual([c.instance for c in d.components],
                         ["RobotSim0", "MarkerRecognizer0", "dq_combine0", "RelativePositionControl0",
                          "Ostra_Controller0", "Viewer0", "DummyPlanner0"])
        self.assertEqual(d.console, "console")
        data = {(c.source, c.target) for c in d.connections if c.kind == "connect"}
        self.assertEqual(data, {
            (("robot", "q_cur_out"), ("joint", "q_cur_in")),
            (("robot", "q_cur_out"), ("recognizer", "q_cur_in")),
            (("joint", "q_ref_out"), ("robot", "q_ref_in")),
            (("joint", "dq_ref_out"), ("robot", "dq_ref_in")),
            (("joint", "ddq_ref_out"), ("robot", "ddq_ref_in")),
            (("joint", "q_cur_out"), ("combiner", "q_cur_in")),
            (("combiner", "q_arm_cur_out"), ("arm", "q_cur_in")),
            (("arm", "dq_ref_out"), ("combiner", "dq_arm_ref_in")),
            (("combiner", "dq_ref_out"), ("joint", "dq_ref_in")),
            (("recognizer", "marker_out"), ("arm", "marker_in")),
            (("robot", "q_cur_out"), ("viewer", "q_cur_in")),
            (("arm", "end_pose_out"), ("viewer", "end_pose_in")),
            (("arm", "ref_pose_out"), ("viewer", "ref_pose_in")),
            (("recognizer", "marker_out"), ("viewer", "marker_in")),
        })
        # The viewer's inputs never run inside their senders' writes.
        for c in d.connections_of("viewer"):
            self.assertTrue({"dataport.subscription_type:periodic", "dataport.subscription_type:new"}
                            & set(c.properties), c)
        services = {(c.source, c.target) for c in d.connections if c.kind == "serve"}
        self.assertEqual(services, {
            (("console", "recognition_service"), ("recognizer", "RecognitionService")),
            (("console", "RelativePositionControlService"), ("arm", "RelativePositionControlService")),
            (("console", "GripService"), ("combiner", "GripService")),
        })
        self.assertEqual(d.option("joint", "exec_cxt.periodic.rate"), "1000")
        self.assertEqual(d.groups, [])

    def test_colocated_file_runs_the_chain_in_one_process_and_the_robot_apart(self):
        folder = os.path.dirname(HERE)
        plain = deploy.load(os.path.join(folder, "local.deploy"))
        d = deploy.load(os.path.join(folder, "local-colocated.deploy"))
        self.assertEqual([(g.name, g.members) for g in d.groups], [("chain", ["joint", "combiner", "arm"])])
        self.assertEqual(sorted(d.groups[0].options),
                         ["corba.unix_endpoint:YES", "manager.cpu_dma_latency:0", "manager.rtprio:40"])
        self.assertEqual(d.component("joint").program, "modules/Ostra_Controller.so")
        self.assertIsNone(d.group_of("robot"))
        # Otherwise the same system: components, instances and wiring.
        self.assertEqual([(c.name, c.instance) for c in d.components],
                         [(c.name, c.instance) for c in plain.components])
        self.assertEqual(d.connections, plain.connections)

    def test_the_expanded_colocated_file_is_the_same_deployment(self):
        path = os.path.join(os.path.dirname(HERE), "local-colocated.deploy")
        r = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "deploy.py"), path],
                           capture_output=True, text=True, timeout=30, check=True)
        self.assertNotIn("include", [line.split()[0] for line in r.stdout.splitlines()])
        self.assertEqual(deploy.parse(r.stdout, "expanded"), deploy.load(path))


class ParseTest(unittest.TestCase):
    def test_every_record_kind(self):
        d = deploy.parse(GOOD)
        self.assertEqual(d.component("b").program, None)
        self.assertEqual(d.component("b").host, "robot-pc")
        self.assertEqual(d.component("a").options, ["exec_cxt.periodic.rate:10"])
        self.assertEqual(d.connections[0].properties, ["dataport.buffer.length:1"])
        self.assertEqual([c.kind for c in d.connections_of("b")], ["connect", "serve"])

    def test_groups_gather_their_members_process_options(self):
        d = deploy.parse(GOOD + "component h localhost modules/H.so H0 corba.unix_endpoint:YES "
                         "exec_cxt.periodic.rate:1000\ngroup g e h naming.update.enable:NO\n")
        g = d.group_of("h")
        self.assertEqual((g.name, g.members, g.host), ("g", ["e", "h"], "localhost"))
        self.assertEqual(sorted(g.options),
                         ["corba.unix_endpoint:YES", "manager.rtprio:40", "naming.update.enable:NO"])
        self.assertIsNone(d.group_of("a"))

    def test_hosts_with_their_prefixes_and_the_naming_service_on_one(self):
        d = deploy.parse("host rt-pc 10.0.0.2\nhost cam 10.0.0.3 ip netns exec cam\nnaming rt-pc:2809\n"
                         "component a rt-pc prog/A A0\ncomponent b localhost prog/B B0\n")
        self.assertEqual(d.naming, "10.0.0.2:2809")
        self.assertEqual(d.hosts["rt-pc"].prefix, ["ssh", "10.0.0.2"])
        self.assertEqual(d.hosts["cam"].prefix, ["ip", "netns", "exec", "cam"])
        self.assertEqual(d.host_of(d.component("a")).address, "10.0.0.2")
        self.assertIsNone(d.host_of(d.component("b")))
        # ssh hands the words to the remote shell; another prefix takes them as they are.
        words = ["rtcd", "-o", "manager.components.precreate:G?instance_name=G0&working_directory=/r/c g"]
        self.assertEqual(d.hosts["rt-pc"].command(words),
                         ["ssh", "10.0.0.2", "rtcd", "-o",
                          "'manager.components.precreate:G?instance_name=G0&working_directory=/r/c g'"])
        self.assertEqual(d.hosts["cam"].command(words), ["ip", "netns", "exec", "cam"] + words)

    def test_a_component_left_out_takes_its_connections_along(self):
        d = deploy.parse(GOOD)
        d.set_option("a", "exec_cxt.periodic.rate", "20")
        self.assertEqual(d.component("a").options, ["exec_cxt.periodic.rate:20"])
        names = [c.name for c in d.components]
        others = [c for c in d.connections if "b" not in (c.source[0], c.target[0])]
        d.leave_out("b")
        self.assertEqual([c.name for c in d.components], [n for n in names if n != "b"])
        self.assertEqual(d.connections, others)

    BAD = [  # (text replacing or added to the good file, message part)
        ("naming 127.0.0.1", "expected \"naming <host>:<port>\""),
        ("naming 127.0.0.1:99999", "bad naming address"),
        ("component c localhost prog", "expected \"component <name> <host> <program> <instance>\""),
        ("component a localhost prog/A A1", "\"a\" is declared twice"),
        ("component c localhost prog C0 rate=10", "option \"rate=10\" is not <key>:<value>"),
        ("connect a.out", "expected \"connect <name>.<port> <name>.<port>\""),
        ("connect a.out x.in", "unknown component \"x\""),
        ("connect a b.in", "\"a\" is not <component>.<port>"),
        ("connect b.out b.in", "b.out -> b.in is a synchronous connection cycle"),
        ("connect b.out b.in dataport.interface_type:direct", "is a synchronous connection cycle"),
        ("serve a.svc b.svc extra:1", "expected \"serve <name>.<port> <name>.<port>\""),
        ("console loader", "console \"loader\" is not a component"),
        ("launch everything", "unknown record \"launch\""),
        ("host rt-pc", "expected \"host <name> <address> [<start-command prefix>]\""),
        ("host x 10.0.0.1\nhost x 10.0.0.2", "host \"x\" is declared twice"),
        ("component ../../../x localhost p X0", "name \"../../../x\" is not a plain name"),
        ("component /tmp/x localhost p X0", "name \"/tmp/x\" is not a plain name"),
        ("process .. localhost p Y", "name \"..\" is not a plain name"),
        ("console b", "console \"b\" has no program (\"-\")"),
        ("group g", "expected \"group <name> <component>... [<key>:<value> ...]\""),
        ("group g x.so", "unknown component \"x.so\""),
        ("group a m", "\"a\" is declared twice"),
        ("group g m n", "component \"m\" of a group needs its module as program"),
        ("group g e\ngroup h e", "component \"e\" is in two groups"),
        ("group g a", "the console \"a\" needs the terminal of its own process"),
        ("group g e f", "the components of group \"g\" are on different hosts"),
        ("group g e g2", "the components of group \"g\" disagree on manager.rtprio"),
    ]

    def test_faults_name_file_and_line(self):
        for line, message in self.BAD:
            with self.subTest(line=line):
                with self.assertRaises(deploy.DeployError) as e:
                    deploy.parse(GOOD + line + "\n", "f.deploy")
                self.assertIn(message, str(e.exception))
                self.assertTrue(str(e.exception).startswith("f.deploy"))

    def test_a_queued_connection_to_the_same_component_is_no_cycle(self):
        d = deploy.parse(GOOD + "connect b.out b.in dataport.subscription_type:new\n", "f.deploy")
        self.assertIn((("b", "out"), ("b", "in")), [(c.source, c.target) for c in d.connections])

    def test_no_naming_record(self):
        with self.assertRaises(deploy.DeployError) as e:
            deploy.parse("component a localhost p A0\n", "f.deploy")
        self.assertEqual(str(e.exception), "f.deploy: no naming record")

    def test_missing_file(self):
        with self.assertRaises(deploy.DeployError) as e:
            deploy.load("/no/such/file.deploy")
        self.assertIn("/no/such/file.deploy", str(e.exception))


BASE = """naming 127.0.0.1:2809
host rt 10.0.0.2
process loader localhost prog/L L
component a localhost prog/A A0 exec_cxt.periodic.rate:10
component b localhost modules/B.so B0
component c localhost modules/C.so C0
console a
connect a.out b.in dataport.buffer.length:1
connect b.out c.in
connect c.out a.in
serve a.svc c.svc
"""


class IncludeTest(unittest.TestCase):
    """A deployment that includes another is the one written out in full."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.write("base.deploy", BASE)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    # (files besides base.deploy, the last one loaded; the deployment written out in full)
    CASES = [
        ([("top.deploy", "include base.deploy\n")], BASE),
        # Replaced in place (file order is start and activation order), added after.
        ([("top.deploy", "include base.deploy\ncomponent d localhost prog/D D0\n"
                         "component b localhost prog/B B0 x:1\nconnect d.out a.in\n")],
         BASE.replace("modules/B.so B0", "prog/B B0 x:1").replace("console a", "component d localhost prog/D D0\n"
                                                                              "console a")
         + "connect d.out a.in\n"),
        # A connection by its two ends, naming, console, host, process.
        ([("top.deploy", "include base.deploy\nconnect b.out c.in dataport.buffer.length:2\n"
                         "naming 127.0.0.1:2900\nconsole c\nhost rt 10.0.0.3 ip netns exec rt\n"
                         "process loader rt prog/L L\n")],
         BASE.replace("connect b.out c.in", "connect b.out c.in dataport.buffer.length:2")
         .replace("2809", "2900").replace("console a", "console c")
         .replace("host rt 10.0.0.2", "host rt 10.0.0.3 ip netns exec rt").replace("loader localhost", "loader rt")),
        # Removed: a connection; a component with the connections at its ends.
        ([("top.deploy", "include base.deploy\nremove connect c.out a.in\nremove component b\n")],
         "".join(line + "\n" for line in BASE.splitlines()
                 if not line.startswith(("component b", "connect a.out b.in", "connect b.out", "connect c.out")))),
        ([("top.deploy", "include base.deploy\ngroup g b c\n")], BASE + "group g b c\n"),
        ([("top.deploy", "include base.deploy\ngroup g b c\n"), ("top2.deploy", "include top.deploy\nremove group g\n")],
         BASE),
        # Paths relative to the including file, wherever the launcher runs;
        # several includes, each one's records replacing the earlier ones'.
        ([("parts/b.deploy", "component b localhost prog/B2 B0\n"),
          ("sites/lab/top.deploy", "include ../../base.deploy\ninclude ../../parts/b.deploy\n"
                                   "connect b.out c.in x:2\n")],
         BASE.replace("modules/B.so", "prog/B2").replace("connect b.out c.in", "connect b.out c.in x:2")),
        # One file included twice over two paths is no cycle.
        ([("left.deploy", "include base.deploy\ncomponent a localhost prog/A A0\n"),
          ("right.deploy", "include base.deploy\n"),
          ("top.deploy", "include left.deploy\ninclude right.deploy\n")],
         BASE),
        # An absolute path.
        ([("elsewhere/top.deploy", "include {dir}/base.deploy\n")], BASE),
    ]

    def test_an_including_file_equals_the_one_written_out_in_full(self):
        cwd = os.getcwd()
        os.chdir("/")
        self.addCleanup(os.chdir, cwd)
        for files, full in self.CASES:
            with self.subTest(files=files):
                top = [self.write(name, text.format(dir=self.dir)) for name, text in files][-1]
                self.assertEqual(deploy.load(top), deploy.parse(full))
                self.assertEqual(deploy.parse(deploy.expand(top)), deploy.parse(full))

    def test_a_file_without_include_expands_to_its_records(self):
        path = self.write("plain.deploy", "# a comment\n\n" + BASE.replace("console a", "console a   # the terminal"))
        self.assertEqual(deploy.expand(path), BASE)

    def test_faults_name_the_file_and_line(self):
        d = self.dir
        for files, message in [
                ([("top.deploy", "include nope.deploy\n")],
                 f"{d}/top.deploy:1: cannot include {d}/nope.deploy: No such file or directory"),
                ([("b.deploy", "# b\ninclude a.deploy\n"), ("a.deploy", "include b.deploy\n")],
                 f"{d}/b.deploy:2: include cycle: {d}/a.deploy -> {d}/b.deploy -> {d}/a.deploy"),
                ([("a.deploy", "include ./a.deploy\n")], f"{d}/a.deploy:1: include cycle: {d}/a.deploy -> {d}/a.deploy"),
                ([("top.deploy", "include base.deploy\nconsole b\ninclude base.deploy\n")],
                 f"{d}/top.deploy:3: include records come before the file's other records"),
                ([("top.deploy", "include\n")], f"{d}/top.deploy:1: expected \"include <path>\""),
                ([("top.deploy", "include a b\n")], f"{d}/top.deploy:1: expected \"include <path>\""),
                ([("top.deploy", "include base.deploy\nremove component x\n")],
                 f"{d}/top.deploy:2: no included record \"component x\" to remove"),
                ([("top.deploy", "include base.deploy\nremove connect a.out c.in\n")],
                 f"{d}/top.deploy:2: no included record \"connect a.out c.in\" to remove"),
                ([("top.deploy", BASE + "remove component b\n")],
                 f"{d}/top.deploy:12: no included record \"component b\" to remove"),
                ([("top.deploy", "include base.deploy\nremove component\n")],
                 f"{d}/top.deploy:2: expected \"remove <record kind> <name>\""),
                ([("top.deploy", "include base.deploy\nremove connect a.out\n")],
                 f"{d}/top.deploy:2: expected \"remove <record kind> <name>\""),
                # A fault of an included file names its own line.
                ([("bad.deploy", BASE + "launch everything\n"), ("top.deploy", "include bad.deploy\n")],
                 f"{d}/bad.deploy:12: unknown record \"launch\""),
                # A name of the included file's under another kind.
                ([("top.deploy", "include base.deploy\nprocess b localhost prog/B B\n")],
                 f"{d}/top.deploy:2: \"b\" is declared twice"),
                # What remains must still hold together.
                # A connection replaced stays when its component is removed.
                ([("top.deploy", "include base.deploy\nconnect a.out b.in\nremove component b\n")],
                 f"{d}/top.deploy:2: unknown component \"b\""),
                ([("top.deploy", "include base.deploy\nremove component a\n")],
                 f"{d}/top.deploy: console \"a\" is not a component")]:
            with self.subTest(message=message):
                top = [self.write(name, text) for name, text in files][-1]
                for read in (deploy.load, deploy.expand):
                    with self.assertRaises(deploy.DeployError) as e:
                        read(top)
                    self.assertTrue(str(e.exception).startswith(message), str(e.exception))

    def test_an_included_file_that_is_no_text(self):
        with open(os.path.join(self.dir, "latin1.deploy"), "wb") as f:
            f.write(b"naming 127.0.0.1:2809\n# caf\xe9\n")
        top = self.write("top.deploy", "include latin1.deploy\n")
        with self.assertRaises(deploy.DeployError) as e:
            deploy.load(top)
        self.assertEqual(str(e.exception), f"{top}:1: cannot include {self.dir}/latin1.deploy:2: not UTF-8 text")

    def test_the_printer_prints_one_line_on_a_fault(self):
        top = self.write("top.deploy", "include nope.deploy\n")
        r = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "deploy.py"), top],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, f"{top}:1: cannot include {self.dir}/nope.deploy: No such file or directory\n")


class HostileInputTest(unittest.TestCase):
    """Files and names that must end in one line naming file and line, with
    nothing started: through the reader and through the launcher itself."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def cases(self):
        fifo = os.path.join(self.dir, "fifo.deploy")
        os.mkfifo(fifo)
        latin1 = os.path.join(self.dir, "latin1.deploy")
        with open(latin1, "wb") as f:
            f.write(b"naming 127.0.0.1:2809\n# caf\xe9\ncomponent a localhost p A0\n")
        cases = [(fifo, f"{fifo}: not a regular file"), (latin1, f"{latin1}:2: not UTF-8 text")]
        added = f":{GOOD.count(chr(10)) + 1}: "  # the line added to the good file
        for name, text, message in [
                ("console.deploy", GOOD + "console b\n", added + "console \"b\" has no program"),
                ("up.deploy", GOOD + "component ../../../x localhost p X0\n", added + "name \"../../../x\""),
                ("abs.deploy", GOOD + f"component {self.dir}/x localhost p X0\n", added + "name \""),
                ("cycle.deploy", "include cycle.deploy\n", ":1: include cycle: "),
                ("missing.deploy", "include no-such.deploy\n", ":1: cannot include ")]:
            path = os.path.join(self.dir, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            cases.append((path, path + message))
        return cases

    def test_the_reader_names_file_and_line(self):
        for path, message in self.cases():
            with self.subTest(path=os.path.basename(path)):
                with self.assertRaises(deploy.DeployError) as e:
                    deploy.load(path)
                self.assertTrue(str(e.exception).startswith(message), str(e.exception))

    def test_the_launcher_prints_one_line_and_starts_nothing(self):
        run = os.path.join(self.dir, "run", "a", "b")
        for path, message in self.cases():
            with self.subTest(path=os.path.basename(path)):
                r = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "launch.py"),
                                    "--deploy", path, "--run-dir", run, "--no-plot"],
                                   capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.stdout.splitlines(), [r.stdout.strip()])
                self.assertTrue(r.stdout.startswith("launch failed: " + message), r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "run")))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x")))


if __name__ == "__main__":
    unittest.main()
