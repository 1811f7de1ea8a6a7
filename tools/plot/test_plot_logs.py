#!/usr/bin/python3
"""Tests of the plot tool on log files written here in the components' format."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import plot_logs  # noqa: E402


def write_log(path, rows, cut_last=False):
    with open(path, "w", encoding="utf-8") as f:
        for k, row in enumerate(rows, 1):
            f.write(", ".join([str(k)] + [f"{v:.5g}" for v in row]) + "\n")
        if cut_last:
            f.write(f"{len(rows) + 1}, 0.5, 0.5\n")   # a line stopped by a short sample


def make_run(root, cycles=300):
    arm = os.path.join(root, "components", "arm", "log")
    joint = os.path.join(root, "components", "joint", "log")
    os.makedirs(arm)
    os.makedirs(joint)
    q9 = [[0.001 * k * (j + 1) for j in range(9)] for k in range(cycles)]
    write_log(os.path.join(joint, "log_q_cur_in.dat"), q9, cut_last=True)
    write_log(os.path.join(joint, "log_dq_ref_out.dat"), q9)
    write_log(os.path.join(joint, "log_q_ref_out.dat"), q9)
    write_log(os.path.join(arm, "log_dq_ref_out.dat"), [r[2:8] for r in q9])
    write_log(os.path.join(arm, "log_q_cur_in.dat"), [r[2:8] for r in q9])
    xyzrpy = [[0.3, 0.0, 0.4, 0.1, 0.2, 0.3, 0.3, 0.0, 0.4 + 0.001 * k, 0.1, 0.2, 0.3]
              for k in range(cycles)]
    write_log(os.path.join(arm, "log_xyzrpy.dat"), xyzrpy)
    marker = [0, 0, 0, 0, 0.95, 0, 0, 0, 1, 0, 0, -30, 0, 1, 0, 5, 0, 0, 1, -150]
    write_log(os.path.join(arm, "log_marker_in.dat"), [marker * 2] * cycles)
    return arm, joint


class RotationTest(unittest.TestCase):
    CASES = [  # (rpy a, rpy b, angle between them)
        ((0, 0, 0), (0, 0, 0), 0.0),
        ((0, 0, 0), (0.3, 0, 0), 0.3),
        ((0, 0, 0), (0, 0, -1.2), 1.2),
        ((0.1, 0.2, 0.3), (0.1, 0.2, 0.3), 0.0),
        ((0, 0, 0), (math.pi, 0, 0), math.pi),
    ]

    def test_angle_between_attitudes(self):
        for a, b, angle in self.CASES:
            with self.subTest(a=a, b=b):
                got = plot_logs.rotation_angle(plot_logs.rot_from_rpy(*a), plot_logs.rot_from_rpy(*b))
                self.assertAlmostEqual(got, angle, places=6)

    def test_unwrapped_angles_stay_continuous(self):
        got = plot_logs.unwrapped([3.1, -3.1, 3.1, 0.0])
        self.assertAlmostEqual(got[1], 2 * math.pi - 3.1)
        self.assertAlmostEqual(got[2], 3.1)
        self.assertAlmostEqual(got[3], 0.0)

    def test_rpy_convention_is_z_y_x(self):
        r = plot_logs.rot_from_rpy(0, 0, math.pi / 2)   # yaw turns x onto y
        self.assertAlmostEqual(r[1][0], 1.0)
        r = plot_logs.rot_from_rpy(0, math.pi / 2, 0)   # pitch turns x onto -z
        self.assertAlmostEqual(r[2][0], -1.0)


class PlotTest(unittest.TestCase):
    def test_reads_only_complete_lines(self):
        with tempfile.TemporaryDirectory() as root:
            _, joint = make_run(root, cycles=10)
            t, rows = plot_logs.read_log(os.path.join(joint, "log_q_cur_in.dat"), 9)
            self.assertEqual(len(rows), 10)
            self.assertAlmostEqual(t[-1], 0.010)
            self.assertAlmostEqual(rows[-1][8], 0.009 * 9, places=5)

    def test_finds_both_log_folders_of_a_run(self):
        with tempfile.TemporaryDirectory() as root:
            arm, joint = make_run(root)
            self.assertEqual(plot_logs.find_log_folders([root]), (arm, joint))

    def test_writes_the_four_pictures(self):
        with tempfile.TemporaryDirectory() as root:
            make_run(root)
            r = subprocess.run([os.path.join(HERE, "plot_logs.py"), root],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = os.path.join(root, "plots")
            self.assertIn(f"Pictures: {out}", r.stdout)
            for name in ("joint_angles.png", "velocity_commands.png", "end_pose.png",
                         "marker_error.png"):
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)

    def test_folder_without_logs_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            r = subprocess.run([os.path.join(HERE, "plot_logs.py"), root],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("no log files found", r.stderr)


if __name__ == "__main__":
    unittest.main()
