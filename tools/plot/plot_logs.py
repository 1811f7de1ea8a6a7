#!/usr/bin/python3
"""Turns the log files of a run into PNG pictures.

    plot_logs.py RUN_OR_LOG_FOLDER... [--out DIR]

Each argument is a run folder (its components/*/log folders are searched) or
a log folder. The arm controller's folder is recognised by log_xyzrpy.dat,
the joint controller's by log_q_ref_out.dat. Every log line is
"<cycle>, v0, v1, ..."; one cycle is one joint-state sample, 1 ms at 1 kHz.

Pictures (into --out, default <first argument>/plots):
    joint_angles.png       measured joint angles (joint controller's q_cur_in)
    velocity_commands.png  joint velocity commands (both controllers' dq_ref_out)
    end_pose.png           reference and current end pose from log_xyzrpy.dat
    marker_error.png       marker pose error: reference minus current end pose,
                           and the marker position in the camera frame
"""

import argparse
import glob
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CYCLE_S = 0.001
MAX_POINTS = 20000


def read_log(path, width=None):
    """(times in s, rows) of a log file; rows are lists of floats. Lines with a
    different number of values than `width` (when given) are skipped, so a line
    cut short by a failed cycle does not break the plot."""
    times, rows = [], []
    try:
        f = open(path, encoding="utf-8", errors="replace")
    except OSError:
        return times, rows
    with f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 2 or (width is not None and len(parts) - 1 != width):
                continue
            try:
                values = [float(p) for p in parts]
            except ValueError:
                continue
            times.append(values[0] * CYCLE_S)
            rows.append(values[1:])
    step = max(1, len(rows) // MAX_POINTS)
    return times[::step], rows[::step]


def column(rows, i):
    return [r[i] for r in rows]


def find_log_folders(paths):
    """(arm controller log folder, joint controller log folder), None when absent."""
    arm = joint = None
    for p in paths:
        candidates = [p] + sorted(glob.glob(os.path.join(p, "components", "*", "log")))
        for c in candidates:
            if arm is None and os.path.isfile(os.path.join(c, "log_xyzrpy.dat")):
                arm = c
            if joint is None and os.path.isfile(os.path.join(c, "log_q_ref_out.dat")):
                joint = c
    return arm, joint


def rot_from_rpy(r, p, y):
    """Rz(y)·Ry(p)·Rx(r), the model library's convention, as nested lists."""
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return [[cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy],
            [cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy],
            [-sp, sr * cp, cr * cp]]


def rotation_angle(ra, rb):
    """Angle in rad of the rotation between two attitudes."""
    trace = sum(ra[k][i] * rb[k][i] for i in range(3) for k in range(3))  # trace(ra^T rb)
    return math.acos(max(-1.0, min(1.0, (trace - 1.0) / 2.0)))


def unwrapped(angles):
    """Angles [rad] shifted by whole turns so that neighbours differ by less
    than half a turn (a roll near +-pi would otherwise jump across the plot)."""
    out, shift = [], 0.0
    for k, a in enumerate(angles):
        if k:
            step = a + shift - out[-1]
            shift -= 2.0 * math.pi * round(step / (2.0 * math.pi))
        out.append(a + shift)
    return out


def save(fig, out, name, written):
    path = os.path.join(out, name)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    written.append(path)


def plot_joint_angles(arm, joint, out, written):
    if joint:
        t, rows = read_log(os.path.join(joint, "log_q_cur_in.dat"), 9)
        label = "joint {} "
    elif arm:
        t, rows = read_log(os.path.join(arm, "log_q_cur_in.dat"), 6)
        label = "arm joint {} "
    else:
        return
    if not rows:
        return
    fig, ax = plt.subplots(figsize=(10, 5))
    for i in range(len(rows[0])):
        ax.plot(t, column(rows, i), label=label.format(i))
    ax.set_xlabel("time [s]")
    ax.set_ylabel("measured angle [rad] (gripper [m])")
    ax.set_title("Measured joint angles")
    ax.grid(True)
    ax.legend(fontsize="small", ncol=3)
    save(fig, out, "joint_angles.png", written)


def plot_velocity_commands(arm, joint, out, written):
    panels = []
    if joint:
        panels.append(("joint controller: command to the robot", "joint {}",
                       read_log(os.path.join(joint, "log_dq_ref_out.dat"), 9)))
    if arm:
        panels.append(("arm controller: arm joint velocity command", "arm joint {}",
                       read_log(os.path.join(arm, "log_dq_ref_out.dat"), 6)))
    panels = [p for p in panels if p[2][1]]
    if not panels:
        return
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 4 * len(panels)), squeeze=False)
    for ax, (title, label, (t, rows)) in zip(axes[:, 0], panels):
        for i in range(len(rows[0])):
            ax.plot(t, column(rows, i), label=label.format(i))
        ax.set_title(title)
        ax.set_xlabel("time [s]")
        ax.set_ylabel("velocity [rad/s] (gripper [m/s])")
        ax.grid(True)
        ax.legend(fontsize="small", ncol=3)
    save(fig, out, "velocity_commands.png", written)


def plot_end_pose(arm, out, written):
    if not arm:
        return
    t, rows = read_log(os.path.join(arm, "log_xyzrpy.dat"), 12)
    if not rows:
        return
    names = ["x [mm]", "y [mm]", "z [mm]", "roll [rad]", "pitch [rad]", "yaw [rad]"]
    fig, axes = plt.subplots(3, 2, figsize=(11, 8), sharex=True)
    for i, name in enumerate(names):
        ax = axes[i % 3][i // 3]
        if i < 3:
            ref = [1000.0 * v for v in column(rows, i)]
            cur = [1000.0 * v for v in column(rows, i + 6)]
        else:
            cur = unwrapped(column(rows, i + 6))
            # The reference on the same turn as the current angle beside it.
            ref = [r + 2.0 * math.pi * round((c - r) / (2.0 * math.pi))
                   for r, c in zip(column(rows, i), cur)]
        ax.plot(t, ref, "--", label="reference")
        ax.plot(t, cur, label="current")
        ax.set_ylabel(name)
        ax.grid(True)
    axes[0][0].legend(fontsize="small")
    axes[2][0].set_xlabel("time [s]")
    axes[2][1].set_xlabel("time [s]")
    fig.suptitle("End pose in the model frame (zero while stopped)")
    save(fig, out, "end_pose.png", written)


def plot_marker_error(arm, out, written):
    if not arm:
        return
    t, rows = read_log(os.path.join(arm, "log_xyzrpy.dat"), 12)
    tm, markers = read_log(os.path.join(arm, "log_marker_in.dat"))
    markers = [(ti, m) for ti, m in zip(tm, markers) if len(m) >= 20]
    if not rows and not markers:
        return
    fig, axes = plt.subplots(3, 1, figsize=(10, 9), sharex=True)
    if rows:
        pos_err = [1000.0 * math.dist(r[0:3], r[6:9]) for r in rows]
        rot_err = [rotation_angle(rot_from_rpy(*r[3:6]), rot_from_rpy(*r[9:12])) for r in rows]
        axes[0].plot(t, pos_err)
        axes[1].plot(t, rot_err)
    axes[0].set_ylabel("position error [mm]")
    axes[1].set_ylabel("attitude error [rad]")
    axes[0].set_title("Marker pose error: reference minus current end pose "
                      "(meaningful while servoing to the marker)")
    if markers:
        tk = [ti for ti, _ in markers]
        for name, idx in (("x", 11), ("y", 15), ("z", 19)):
            axes[2].plot(tk, [m[idx] for _, m in markers], label=name)
        axes[2].legend(fontsize="small")
    axes[2].set_ylabel("first marker in camera [mm]")
    axes[2].set_xlabel("time [s]")
    for ax in axes:
        ax.grid(True)
    save(fig, out, "marker_error.png", written)


def main(argv):
    parser = argparse.ArgumentParser(description="Plot the log files of a run.")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--out")
    args = parser.parse_args(argv)
    arm, joint = find_log_folders(args.folders)
    if arm is None and joint is None:
        print("no log files found in " + ", ".join(args.folders), file=sys.stderr)
        return 1
    out = args.out or os.path.join(args.folders[0], "plots")
    os.makedirs(out, exist_ok=True)
    written = []
    plot_joint_angles(arm, joint, out, written)
    plot_velocity_commands(arm, joint, out, written)
    plot_end_pose(arm, out, written)
    plot_marker_error(arm, out, written)
    if not written:
        print("the log files hold no complete lines", file=sys.stderr)
        return 1
    print(f"Pictures: {out}")
    for path in written:
        print(f"  {os.path.basename(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
