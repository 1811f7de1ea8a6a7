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
                ("abs.deploy", GOOD + f"component {self.dir}/x localhost p X0\n", added + "name \"")]:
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
