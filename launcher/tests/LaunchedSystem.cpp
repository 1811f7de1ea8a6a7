/*
 * Runs the launcher as a child process on a run folder, types keys into its console and judges
 * progress by counting the prompts that come back. What the system did is read from outside,
 * either from the logs and the PID list in the run folder or through rtctl calls to the running
 * components. The test helpers further down build on this: they send a key, wait for the arm to
 * settle and compare the joints or the marker's pose with a target.
 */
#include "LaunchedSystem.h"

#include "MarkerScene.h"

#include <testing/Binaries.h>
#include <testing/NamingService.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpUtil/Eigen3d.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostra::test
{
namespace
{
const char kPrompt[] = "please type key-> ";

// The values of one log line after its counter (into *cycle when given).
std::vector<double> parseLine(const std::string& line, std::size_t width, long* cycle = nullptr)
{
  std::vector<double> values;
  std::stringstream items(line);
  std::string item;
  bool counter = true;
  long count = -1;
  // With width 2, "17,0.5,0.25" gives {0.5, 0.25} and the counter 17. A trailing comma adds no
  // field, because getline then finds nothing more to extract.
  while (std::getline(items, item, ','))
  {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // One field that does not start with a number rejects the whole line, and callers take the
    // empty result to mean "no usable row".
    if (end == item.c_str())
      return {};
    if (!counter)
      values.push_back(v);
    else
      count = static_cast<long>(v);
    counter = false;
  }
  // Written only for a line of the right width, so a rejected line leaves the caller's earlier
  // cycle number in place.
  if (values.size() == width && cycle != nullptr)
    *cycle = count;
  if (values.size() != width)
    return {};
  return values;
}
}  // namespace

LaunchedSystem::LaunchedSystem(const LaunchOptions& options)
    : m_naming(options.naming.empty() ? "127.0.0.1:" + std::to_string(freeLoopbackPort()) : options.naming),
      m_prefix(options.prefix)
{
  m_deploy = std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy";
  if (!options.deployment.empty())
  {
    // m_deploy keeps the path because launcherCommand() must later name the same deployment as the
    // running system.
    m_deploy = m_run.root() + "/system.deploy";
    writeFile(m_deploy, options.deployment);
  }
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/launcher/launch.py",
                                   "--build", OSTRA_BINARY_DIR};
  if (options.through_run_script)
    argv = {"bash", std::string(OSTRA_SOURCE_DIR) + "/scripts/run.sh"};
  argv.insert(argv.end(), {"--deploy", m_deploy, "--run-dir", m_run.root(), "--naming", m_naming, "--no-plot"});
  if (options.external_naming)
    argv.push_back("--external-naming");
  if (options.viewer)
  {
    const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    m_viewer_url = "http://" + address + "/";
    argv.insert(argv.end(), {"--viewer-address", address});
  }
  else
    argv.push_back("--no-viewer");
  // The prefix goes in front of the finished command, whichever script starts it; m_prefix puts
  // the same words before the rtctl calls of this object.
  argv.insert(argv.begin(), options.prefix.begin(), options.prefix.end());
  ChildOptions child;
  // This pipe is the console's keyboard: type() writes to it, and finish() ends the session by
  // closing it.
  child.stdin_pipe = true;
  m_launcher = std::make_unique<ChildProcess>(argv, child);
}

LaunchedSystem::~LaunchedSystem()
{
  // A result of -1 means that the launcher outlasted the 60 s after its input was closed; the
  // interrupt is the next step, and SIGKILL comes last.
  if (finish(60.0) == -1)
    m_launcher->terminate(SIGINT, 20.0);
  // Whatever the launcher left behind is ended here, by the PIDs it recorded.
  for (const auto& [name, pid] : pids())
    if (processAlive(pid))
      ::kill(pid, SIGKILL);
  if (::testing::Test::HasFailure())
  {
    m_run.keep();
    std::cout << "run folder of the failed test kept: " << m_run.root() << std::endl;
  }
}

bool LaunchedSystem::waitForPrompt(int count, double timeout_s)
{
  // An exited launcher ends the wait early. The prompts are then counted once more, so that one
  // printed just before the exit still counts and an exit without it returns false.
  return pollUntil([&] { return prompts() >= count || !m_launcher->running(); }, timeout_s) && prompts() >= count;
}

int LaunchedSystem::prompts() const
{
  const std::string out = m_launcher->output();
  int n = 0;
  for (std::size_t at = out.find(kPrompt); at != std::string::npos; at = out.find(kPrompt, at + 1))
    ++n;
  return n;
}

void LaunchedSystem::type(const std::string& text) { m_launcher->input(text + "\n"); }

bool LaunchedSystem::key(const std::string& k, double timeout_s)
{
  // The count is taken before typing: a prompt that arrived between typing and counting would be
  // included in `before`, and the wait would then run to its timeout for one more.
  const int before = prompts();
  type(k);
  return waitForPrompt(before + 1, timeout_s);
}

std::string LaunchedSystem::launcherCommand(const std::vector<std::string>& words, std::string* output,
                                            const std::vector<std::string>& prefix) const
{
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/launcher/launch.py"});
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(),
              {"--run-dir", runDir(), "--deploy", m_deploy, "--naming", m_naming, "--build", OSTRA_BINARY_DIR});
  if (m_viewer_url.empty())
    argv.push_back("--no-viewer");
  ChildProcess tool(argv);
  const int status = tool.wait(60.0);
  if (output != nullptr)
    *output = tool.output();
  // Empty text means success. A timeout, a death by signal and a non-zero exit code all return the
  // description instead, while `output` is filled in each case.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : tool.describe();
}

std::vector<double> LaunchedSystem::measured() const
{
  // This is the last complete line of the log, so it can lag behind the robot and has the log's
  // limited digits; exactMeasured() asks the running component instead.
  return lastLogLine(logPath("joint", "log_q_cur_in.dat"), 9);
}

std::vector<double> LaunchedSystem::exactMeasured() const
{
  // One CSV line: arrival time, time stamp, then the values.
  std::string out;
  if (rtctl(m_naming, {"print", "RobotSim0:q_cur_out", "--count", "1", "--format", "csv"}, &out, m_prefix) != 0)
    return {};
  std::vector<double> q;
  std::stringstream fields(out.substr(0, out.find('\n')));
  std::string field;
  // Fields 0 and 1 are the two times, so a full set of nine joints needs a line of eleven fields;
  // other lengths give an empty vector.
  for (int k = 0; std::getline(fields, field, ','); ++k)
    if (k >= 2)
      q.push_back(std::strtod(field.c_str(), nullptr));
  return q.size() == 9 ? q : std::vector<double>();
}

std::string LaunchedSystem::counts(const std::string& instance) const
{
  std::string out;
  if (rtctl(m_naming, {"show", instance}, &out, m_prefix) != 0)
    return "";
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  // The ten characters cut off are that prefix.
  for (const std::string& line : lines(out))
    if (line.rfind("  counts: ", 0) == 0)
      return line.substr(10);
  return "";
}

long LaunchedSystem::count(const std::string& instance, const std::string& name) const
{
  std::stringstream items(counts(instance));
  std::string item;
  // Splits at commas and reads a name and a number from each item: "a 3, b 5" gives 5 for b. An
  // unknown name, or empty text from a failed rtctl call, ends in -1.
  while (std::getline(items, item, ','))
  {
    std::istringstream words(item);
    std::string key;
    long value = -1;
    if (words >> key >> value && key == name)
      return value;
  }
  return -1;
}

std::string LaunchedSystem::lostSteps() const
{
  return "joint: " + counts("Ostra_Controller0") + "; robot: " + counts("RobotSim0");
}

bool atInitialPose(const std::vector<double>& q, double tolerance)
{
  if (q.size() != 9)
    return false;
  // The arm's joints are entries 2 to 7 of the nine, so q[2] is compared with kInitialPose[0]; the
  // other three entries do not matter here.
  for (int i = 0; i < 6; ++i)
    if (std::abs(q[2 + i] - kInitialPose[i]) > tolerance)
      return false;
  return true;
}

bool atOffPose(const std::vector<double>& q, double tolerance)
{
  if (q.size() != 9)
    return false;
  for (int i = 2; i < 8; ++i)
    if (std::abs(q[i]) > tolerance)
      return false;
  return true;
}

int LaunchedSystem::finish(double timeout_s)
{
  // A launcher that has already ended just yields its status, which lets the destructor call
  // finish() again after a test has done so.
  if (!m_launcher->running())
    return m_launcher->wait(0.0);
  m_launcher->closeInput();
  return m_launcher->wait(timeout_s);
}

std::string LaunchedSystem::logPath(const std::string& component, const std::string& file) const
{
  return m_run.root() + "/components/" + component + "/log/" + file;
}

std::string LaunchedSystem::output(const std::string& component) const
{
  return readFile(m_run.root() + "/components/" + component + "/output.txt");
}

std::vector<std::pair<std::string, pid_t>> LaunchedSystem::pids() const
{
  std::map<std::string, pid_t> newest;
  std::vector<std::string> order;
  std::stringstream lines(readFile(m_run.root() + "/pids"));
  std::string name;
  long pid = 0;
  // A name may appear more than once in the file. The last PID wins, but the name keeps its first
  // place: "a 10 b 11 a 12" gives a 12, then b 11.
  while (lines >> name >> pid)
  {
    if (!newest.count(name))
      order.push_back(name);
    newest[name] = static_cast<pid_t>(pid);
  }
  std::vector<std::pair<std::string, pid_t>> out;
  for (const std::string& n : order)
    out.emplace_back(n, newest[n]);
  return out;
}

pid_t LaunchedSystem::pid(const std::string& name) const
{
  for (const auto& [n, pid] : pids())
    if (n == name)
      return pid;
  return -1;
}

bool processAlive(pid_t pid)
{
  // Signal 0 delivers nothing and only checks that the process can be signalled. Zero and negative
  // values are refused first because kill() would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0)
    return false;
  // The command name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is looked for after the last ')'. A zombie (Z) still accepts signal 0 but has ended, so
  // it counts as dead.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long residentKb(pid_t pid)
{
  std::stringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  while (status >> key)
  {
    if (key == "VmRSS:")
    {
      long kb = -1;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

double cpuSeconds(pid_t pid)
{
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return -1.0;
  // The text after the closing parenthesis starts at field 3, which is why the loop counts from 3.
  // At 100 ticks per second, a utime of 150 and an stime of 50 give 2.0 s.
  std::stringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int i = 3; i <= 15 && fields >> field; ++i)  // fields 14 and 15: utime, stime
    if (i >= 14)
      ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool pollUntil(const std::function<bool()>& done, double timeout_s)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true)
  {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout. A slow done() can stretch the wait beyond timeout_s, as it is not interrupted.
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<double> lastLogLine(const std::string& path, std::size_t width, long* cycle)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Reading at most the last 8192 bytes keeps the cost of polling the same however long the log
  // grows.
  const std::streamoff start = size > 8192 ? size - 8192 : 0;
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
  // Walk back over complete lines to the last one of the right width.
  std::size_t end = tail.rfind('\n');
  // `end` is the newline that closes the candidate line, so text after the last newline, a line
  // still being written, is not parsed. For "1,2\n3,4\n5" and width 1, end is 7 and begin is 3,
  // which parses "3,4" into {4} with cycle 3. An unusable line sends the search one line further
  // back.
  while (end != std::string::npos && end > 0)
  {
    const std::size_t begin = tail.rfind('\n', end - 1);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    if (begin == std::string::npos && start > 0)
      return {};  // that line starts before the part read
    std::vector<double> values = parseLine(tail.substr(from, end - from), width, cycle);
    if (!values.empty())
      return values;
    if (begin == std::string::npos)
      break;
    end = begin;
  }
  return {};
}

std::vector<std::vector<double>> allLogLines(const std::string& path, std::size_t width)
{
  std::vector<std::vector<double>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
  {
    // Lines that do not parse to `width` values are dropped and the counter is not kept, so a
    // row's index need not be its line number or cycle.
    std::vector<double> values = parseLine(line, width);
    if (!values.empty())
      rows.push_back(std::move(values));
  }
  return rows;
}

int rtctl(const std::string& naming, const std::vector<std::string>& args, std::string* out,
          const std::vector<std::string>& prefix)
{
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {rtctlBinary(), "-n", naming});
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv);
  // -1 stands for a tool that did not end within 30 s. `out` is filled even then, so callers must
  // look at the return value before they use the text.
  const int status = tool.wait(30.0);
  if (out)
    *out = tool.output();
  return status == -1 ? -1 : WEXITSTATUS(status);
}

RobotModel::RobotModel() : m_body(new hrp::Body)
{
  std::string error;
  if (!hrp::loadBodyFromVrmlFile(m_body, std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl",
                                 &error))
    throw std::runtime_error("RobotModel: " + error);
}

void RobotModel::endPose(const std::vector<double>& q, hrp::Vector3& p, hrp::Matrix33& R)
{
  // Joints beyond the end of a short `q` keep the angles of the previous call, because the body is
  // reused. For the same reason one model must not serve two threads at once.
  for (int i = 0; i < m_body->numJoints() && i < static_cast<int>(q.size()); ++i)
    m_body->joint(i)->q = q[i];
  // The link's position and attitude follow the joint angles only after this call.
  m_body->calcForwardKinematics();
  const hrp::Link* j6 = m_body->link("J6");
  p = j6->p;
  R = j6->attitude();
}

void markerError(RobotModel& model, const std::vector<double>& q, double reference_z, double& position_m,
                 double& angle_rad)
{
  const standins::MarkerPlacement marker = standins::defaultMarkers()[0];
  const double* v = marker.xyz_rpy;
  const hrp::Vector3 p_world_marker(v[0], v[1], v[2]);
  const hrp::Matrix33 R_world_marker = hrp::rotFromRpy(v[3], v[4], v[5]);
  hrp::Vector3 p_world_end;
  hrp::Matrix33 R_world_end;
  model.endPose(q, p_world_end, R_world_end);
  // A rotation's transpose is its inverse, so this line and the next turn the marker's world pose
  // into its pose as seen from the end link.
  const hrp::Vector3 p_end_marker = R_world_end.transpose() * (p_world_marker - p_world_end);
  const hrp::Matrix33 R_end_marker = R_world_end.transpose() * R_world_marker;
  hrp::Matrix33 R_reference;
  // The columns are the marker's axes in the end link's frame: x along -y, y along -x, and z along
  // -z, so the marker faces the link.
  R_reference << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  position_m = (p_end_marker - hrp::Vector3(-0.030, 0.005, reference_z)).norm();
  // The trace of a rotation is 1 + 2 cos(angle): equal orientations give trace 3, c = 1 and angle
  // 0, and a quarter turn gives trace 1 and c = 0. The clamp below keeps a c rounded slightly past
  // 1 from turning acos into NaN.
  const double c = ((R_reference.transpose() * R_end_marker).trace() - 1.0) / 2.0;
  angle_rad = std::acos(std::max(-1.0, std::min(1.0, c)));
}

double armDistance(const std::vector<double>& q, const double (&target)[6])
{
  // Infinity makes a missing reading fail every tolerance test instead of passing as a distance of
  // 0.
  if (q.size() != 9)
    return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    worst = std::max(worst, std::abs(q[2 + i] - target[i]));
  return worst;
}

namespace
{
// Called once the console has taken the key of a move: waits until the arm
// controller, in a cycle of that move, commands zero with the arm within 1e-3
// rad of `target` (true), or has commanded zero for 2 s with the arm further
// away (the move given up, or none planned), or timeout_s has passed (false);
// `q` is where the arm is.
bool settleAt(LaunchedSystem& sys, const double (&target)[6], double timeout_s, std::vector<double>& q)
{
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  const std::string log = sys.logPath("arm", "log_dq_ref_out.dat");
  const std::vector<double> zero(6, 0.0);
  // The log's tail may still lack the cycles that ran before the key's calls
  // (its lines are written every 10 ms): the move's own cycles come later.
  long cycle = -1;
  lastLogLine(log, 6, &cycle);
  // If the last logged cycle is 1000, zeros count from cycle 1051 on. Without this margin, the
  // standstill before the move would pass for its end. A log with no usable line yet leaves cycle
  // at -1 and the limit at 49.
  const long move_cycles_from = cycle + 50;
  auto zero_since = clock::now();
  while (clock::now() < deadline)
  {
    q = sys.measured();
    // && evaluates left to right, so `cycle` is refreshed before it is compared. An unreadable log
    // gives an empty vector, which differs from six zeros and therefore counts as not stopped.
    const bool stopped = lastLogLine(log, 6, &cycle) == zero && cycle > move_cycles_from;
    if (stopped && armDistance(q, target) <= 1e-3)
      return true;
    // A non-zero command restarts the two seconds, so giving up takes an unbroken run of zeros.
    if (!stopped)
      zero_since = clock::now();
    else if (clock::now() - zero_since > std::chrono::seconds(2))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
}  // namespace

std::string moveByKey(LaunchedSystem& sys, const std::string& key, const double (&target)[6], double timeout_s)
{
  if (!sys.key(key))
    return "key " + key + " not taken: " + sys.launcher().describe();
  std::vector<double> q;
  const bool ended = settleAt(sys, target, timeout_s, q);
  // settleAt() works with the rounded log, so the verdict uses a fresh exact reading and
  // kMoveTolerance. If that reading fails, its distance is infinite and the move is reported as
  // failed, with the log's values in the text.
  const std::vector<double> exact = sys.exactMeasured();
  if (ended && armDistance(exact, target) <= kMoveTolerance)
    return "";
  std::ostringstream text;
  text.precision(10);
  text << "key " << key << ": the move " << (ended ? "ended " : "did not end; it stands ")
       << armDistance(exact.empty() ? q : exact, target) << " rad from its target (at most " << kMoveTolerance
       << "); arm joints measured";
  for (std::size_t i = 2; i < 8 && i < (exact.empty() ? q : exact).size(); ++i)
    text << " " << (exact.empty() ? q : exact)[i];
  text << (exact.empty() ? " (log, 5 digits)" : "") << ", expected";
  for (double v : target)
    text << " " << v;
  text << "; lost steps: " << sys.lostSteps();
  return text.str();
}

std::string servoKeys1And3(LaunchedSystem& sys, RobotModel& model, double timeout_s)
{
  // The servo motion has to start from the initial pose, so a failed first move returns its own
  // message and key 3 is not typed.
  const std::string moved = moveByKey(sys, "1", kInitialPose, timeout_s);
  if (!moved.empty())
    return moved;
  if (!sys.key("3"))
    return "key 3 not taken: " + sys.launcher().describe();
  const bool converged = pollUntil(
      [&] {
        const std::vector<double> q = sys.measured();
        // Both errors start far above their limits, so a poll without a nine-value reading cannot
        // count as converged.
        double dp = 1.0, da = 1.0;
        if (q.size() == 9)
          markerError(model, q, kReferenceZ[1], dp, da);
        return dp < 0.002 && da < 0.02;
      },
      timeout_s);
  return converged ? "" : "key 3 did not bring the marker to its reference pose";
}

std::string shippedDeployment(const std::string& file)
{
  // The path is absolute because this text, when given as a deployment, is written to a file in
  // the run folder, where a relative include would not lead back to the sources.
  return "include " + std::string(OSTRA_SOURCE_DIR) + "/launcher/" + file + "\n";
}

std::string expandedDeployment(const std::string& file)
{
  // Unlike the include line of shippedDeployment(), this is the full text, which withTap() needs
  // in order to find its anchor lines.
  ChildProcess expand({"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/launcher/deploy.py",
                       std::string(OSTRA_SOURCE_DIR) + "/launcher/" + file});
  const int status = expand.wait(30.0);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("launcher/deploy.py " + file + ": " + expand.describe());
  return expand.output();
}

// A shipped deployment with a ChainTap added: its state input is connected
// before the combiner's and its command input after the joint controller's, so
// that both flush pushes reach the tap at the ends of the chain. Co-located,
// the tap is a module in the chain's host process; otherwise it lives in this
// process. Without `hold` the chain holds no wake-up latency.
std::string deploymentWithTap(bool hold, bool colocated)
{
  return withTap(expandedDeployment(colocated ? "local-colocated.deploy" : "local.deploy"), hold, colocated);
}

std::string withTap(std::string text, bool hold, bool colocated, const std::string& tap_host)
{
  // Inserts before the first occurrence of the anchor. A missing anchor throws, so a changed
  // deployment stops the test rather than running it without a tap.
  const auto insert_before = [&](const std::string& anchor, const std::string& line) {
    const std::size_t at = text.find(anchor);
    if (at == std::string::npos)
      throw std::runtime_error("deployment line not found: " + anchor);
    text.insert(at, line + "\n");
  };
  if (colocated)
  {
    insert_before("console console", "component tap localhost modules/ChainTap.so HostTap0");
    const std::string group = "group chain joint combiner arm";
    const std::size_t at = text.find(group);
    if (at == std::string::npos)
      throw std::runtime_error("deployment line not found: " + group);
    // Appending to the group line, which then reads "group chain joint combiner arm tap", places
    // the tap in the same group as the chain.
    text.insert(at + group.size(), " tap");
  }
  else
  {
    insert_before("console console", "component tap " + tap_host + " - ChainTap0");
  }
  // The anchor is the first connection of this output, so the tap's line precedes the others from
  // it. The command line is added at the very end of the text, which must therefore already end
  // with a newline.
  insert_before("connect joint.q_cur_out", "connect joint.q_cur_out tap.state_in");
  text += "connect combiner.dq_ref_out tap.command_in\n";
  const std::string key = " manager.cpu_dma_latency:0";
  // After an erase, `at` points to the text that followed the key, so the search goes on from
  // there without skipping anything. The key's leading space goes with it, which leaves the rest
  // of the line intact.
  if (!hold)
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.erase(at, key.size());
  return text;
}
}  // namespace ostra::test
