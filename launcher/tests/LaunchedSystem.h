// The whole system as the operator starts it: the launcher with a deployment
// file, console keys written to its standard input, and the system's state
// read back from the components' log files, their profiles and the robot
// model. Shared by the closed-loop tests and benchmarks. A system that ends
// while the running test has failed keeps its run folder and says where.
#pragma once

#include <testing/ChildProcess.h>
#include <testing/RunFolder.h>

#include <hrpModel/Body.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostra::test
{
struct LaunchOptions
{
  std::string naming;            // "127.0.0.1:PORT"; "" = a free loopback port
  bool external_naming = false;  // the naming service at `naming` is already running
  std::string deployment;        // deployment text; "" = launcher/local.deploy
  bool through_run_script = false;  // start with scripts/run.sh (builds build/ first)
  std::vector<std::string> prefix;  // a command that runs the launcher (ip netns exec NS, say)
  bool viewer = true;            // the deployment's viewer, on a free loopback port; false: --no-viewer
};

class LaunchedSystem
{
 public:
  // Starts the launcher in a fresh run folder; does not wait for anything.
  explicit LaunchedSystem(const LaunchOptions& options = {});
  // Ends the console's input, so the launcher stops every process, and waits.
  ~LaunchedSystem();
  LaunchedSystem(const LaunchedSystem&) = delete;
  LaunchedSystem& operator=(const LaunchedSystem&) = delete;

  const std::string& naming() const { return m_naming; }
  const std::string& runDir() const { return m_run.root(); }
  // "http://127.0.0.1:PORT/" of the viewer; "" without it.
  const std::string& viewerUrl() const { return m_viewer_url; }
  ChildProcess& launcher() { return *m_launcher; }

  // Waits until the console has shown its prompt `count` times in all.
  bool waitForPrompt(int count, double timeout_s);
  int prompts() const;
  // Types one console key (or any text) followed by a line end.
  void type(const std::string& text);
  // Types a key and waits until the console is back at its prompt.
  bool key(const std::string& k, double timeout_s = 15.0);
  // The robot's 9 measured joint angles as the joint controller logged them
  // last (5 significant digits); empty before its first log line.
  std::vector<double> measured() const;
  // The robot's 9 angles at full precision, its next sample on "q_cur_out"
  // (rtctl print); empty when none can be read.
  std::vector<double> exactMeasured() const;
  // The counts of `instance`'s profile as rtctl show prints them ("steps
  // 41231, stale_state_steps 3, ..."); "" when it has none or does not answer.
  std::string counts(const std::string& instance) const;
  // One counts value ("counts.<name>"); -1 when unknown.
  long count(const std::string& instance, const std::string& name) const;
  // The lost steps of the chain's ends: "joint: <counts>; robot: <counts>".
  std::string lostSteps() const;

  // Runs "launch.py <words>" (rewire NAME..., restart NAME...) against this
  // system, through `prefix` when given; "" when it succeeded, else what it
  // said. Its output goes to *output when given.
  std::string launcherCommand(const std::vector<std::string>& words, std::string* output = nullptr,
                              const std::vector<std::string>& prefix = {}) const;

  // Closes the console's input and waits for the launcher to end; returns its
  // wait status (-1 when it still runs after timeout_s).
  int finish(double timeout_s);

  // <run>/components/<component>/log/<file>
  std::string logPath(const std::string& component, const std::string& file) const;
  // The process's captured output (<run>/components/<component>/output.txt).
  std::string output(const std::string& component) const;
  // PID the launcher recorded for a process of the deployment; -1 if none.
  pid_t pid(const std::string& name) const;
  // Every PID the launcher recorded, by name, the newest per name.
  std::vector<std::pair<std::string, pid_t>> pids() const;

 private:
  std::string m_naming;
  std::string m_viewer_url;
  RunFolder m_run;
  std::string m_deploy;
  std::vector<std::string> m_prefix;  // the launcher's, for rtctl too
  std::unique_ptr<ChildProcess> m_launcher;
};

// True while the process exists and is not a zombie.
bool processAlive(pid_t pid);
// Resident set size of a process in kB (VmRSS), -1 when unknown.
long residentKb(pid_t pid);
// User plus system CPU time of a process in seconds, -1 when unknown.
double cpuSeconds(pid_t pid);

// Polls `done` every 20 ms until it holds or timeout_s have passed.
bool pollUntil(const std::function<bool()>& done, double timeout_s);

// The values of the last complete line of a log file ("<cycle>, v0, v1, ...")
// with exactly `width` values, its cycle into *cycle when given; empty (and
// *cycle untouched) when there is none yet.
std::vector<double> lastLogLine(const std::string& path, std::size_t width, long* cycle = nullptr);
// Every line of exactly `width` values, the cycle counter dropped.
std::vector<std::vector<double>> allLogLines(const std::string& path, std::size_t width);

// Runs rtctl against a naming service, through `prefix` when given (ip netns
// exec NS, say); returns its exit status and its standard output in *out.
int rtctl(const std::string& naming, const std::vector<std::string>& args, std::string* out = nullptr,
          const std::vector<std::string>& prefix = {});

// The robot model of the deployment, for limits and the end link's pose.
class RobotModel
{
 public:
  RobotModel();
  int joints() const { return m_body->numJoints(); }
  const hrp::Link& joint(int id) const { return *m_body->joint(id); }
  // Pose of link "J6" in the model frame for the 9 joint angles q.
  void endPose(const std::vector<double>& q, hrp::Vector3& p, hrp::Matrix33& R);

 private:
  hrp::BodyPtr m_body;
};

// The console's initial pose (key 1) and the z of its two reference poses.
constexpr double kInitialPose[6] = {0.0, 0.2, 2.0, 0.0, -0.6, 0.0};  // rad, arm joints 2 to 7
constexpr double kReferenceZ[2] = {0.1535, 0.1035};                   // key 2, key 3 [m]

// True when the arm joints (elements 2 to 7 of q) are within `tolerance` rad of
// the initial pose.
bool atInitialPose(const std::vector<double>& q, double tolerance);
// True when the arm joints are within `tolerance` rad of the off pose (all 0, key 5).
bool atOffPose(const std::vector<double>& q, double tolerance);

// How near its target every joint move must end [rad]: the arm controller
// settles each move on its goal whatever steps the chain lost.
constexpr double kMoveTolerance = 1e-4;
// Types `key` and waits, within timeout_s, until the joint move it starts has
// ended: the arm controller commands zero again with the arm within 1e-3 rad
// of `target` (elements 2 to 7 of the measured angles), or has commanded zero
// for 2 s short of it. Then the robot's angles at full precision must be within
// kMoveTolerance of the target on every arm joint. "" when they are; else
// how far off, the measured and expected poses and the chain's lost steps.
std::string moveByKey(LaunchedSystem& sys, const std::string& key, const double (&target)[6], double timeout_s);
// The largest distance [rad] of the arm joints of q (9 angles) from `target`;
// infinity without q.
double armDistance(const std::vector<double>& q, const double (&target)[6]);
constexpr double kOffPose[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // key 5

// Position [m] and attitude error [rad] of the default marker 0 against the
// console's reference pose with translation (-30, 5, z) mm in the J6 frame,
// computed from the measured joint angles q alone.
void markerError(RobotModel& model, const std::vector<double>& q, double reference_z, double& position_m,
                 double& angle_rad);
// Keys 1 and 3 through the console: the arm reaches the initial pose (1e-3
// rad), then the marker its key-3 reference pose (2 mm, 0.02 rad), each within
// timeout_s. "" when both did, else which did not.
std::string servoKeys1And3(LaunchedSystem& sys, RobotModel& model, double timeout_s);
// The deployment text that runs the shipped launcher/<file>: it includes the
// file, whose own includes then resolve beside it.
std::string shippedDeployment(const std::string& file);
// The shipped launcher/<file> with its includes expanded (launcher/deploy.py),
// one record a line without comments, for a test that edits its records.
std::string expandedDeployment(const std::string& file);
// A shipped deployment (launcher/local.deploy, or local-colocated.deploy when
// `colocated`) with a ChainTap added at both ends of the control chain; without
// `hold` the chain holds no wake-up latency.
std::string deploymentWithTap(bool hold, bool colocated);
// The same for the deployment `text`, with the tap's record on `tap_host`.
std::string withTap(std::string text, bool hold, bool colocated, const std::string& tap_host = "localhost");

}  // namespace ostra::test
