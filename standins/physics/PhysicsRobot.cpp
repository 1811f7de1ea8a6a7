/*
 * Runs the arm simulation in step with the steady clock and exchanges joint commands and angles
 * through ports. onInitialize reads the settings, builds the arm and the measurement filter, and
 * fails on the first bad setting. onExecute then applies a pending posture, drains the command
 * ports, runs the steps that are due and publishes. The clock start and the count of steps since
 * then together decide how many steps are due, so they are reset together in restartClock.
 */
#include "PhysicsRobot.h"

#include <ComponentHost.h>

#include "StandinConfig.h"

#include <hrpVrml/ModelReader.h>
#include <rtm/ConfigAdmin.h>
#include <rtm/Manager.h>

#include <cmath>
#include <iostream>
#include <string>

namespace
{
constexpr double kTimestep_s = 0.001;

// A key of `count` comma-separated numbers, or `fallback` when unset. False,
// after one line on stderr, when it is set but does not parse.
bool readNumbers(const coil::Properties& config, const std::string& key, std::size_t count,
                 std::vector<double>& values)
{
  // The caller fills values with the fallback beforehand; an unset key leaves them as they are.
  const std::string& text = config.getProperty(key);
  if (text.empty() || standins::parseNumbers(text, count, values))
    return true;
  std::cerr << "PhysicsRobot: " << key << " needs " << count << " comma-separated numbers, got \"" << text << "\""
            << std::endl;
  return false;
}

// A single number of a key in [lowest, highest], or `fallback`.
bool readNumber(const coil::Properties& config, const std::string& key, double lowest, double highest,
                double& value)
{
  const std::string& text = config.getProperty(key);
  double parsed = value;
  // Written as two accepting comparisons, the range test also refuses NaN, which fails both.
  if (text.empty() || (RTC::parseValue(text, parsed) && parsed >= lowest && parsed <= highest))
  {
    value = parsed;
    return true;
  }
  std::cerr << "PhysicsRobot: " << key << " needs a number from " << lowest << " to " << highest << ", got \""
            << text << "\"" << std::endl;
  return false;
}
}  // namespace

PhysicsRobot::PhysicsRobot(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_ref_inIn("q_ref_in", m_q_ref_in),
      m_dq_ref_inIn("dq_ref_in", m_dq_ref_in),
      m_ddq_ref_inIn("ddq_ref_in", m_ddq_ref_in),
      m_q_cur_outOut("q_cur_out", m_q_cur_out)
{
}

RTC::ReturnCode_t PhysicsRobot::onInitialize()
{
  addInPort("q_ref_in", m_q_ref_inIn);
  addInPort("dq_ref_in", m_dq_ref_inIn);
  addInPort("ddq_ref_in", m_ddq_ref_inIn);
  addOutPort("q_cur_out", m_q_cur_outOut);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const std::string path = standins::modelPath(config, "physics.model");
  hrp::ModelDescription model;
  std::string error = "no working directory";
  if (path.empty() || !hrp::readModelFile(path, model, &error))
  {
    std::cerr << "PhysicsRobot: cannot load the robot model: " << error << std::endl;
    return RTC::RTC_ERROR;
  }
  std::cout << "PhysicsRobot: robot model " << path << std::endl;

  // The length of this list fixes the joint count for the settings, the filter and the output
  // port.
  std::vector<model_export::JointServo> servos = model_export::defaultServos(model);
  const std::size_t joints = servos.size();
  // Gains and limits are split into one list per key, so that setting physics.kp alone keeps the
  // default kd and effort.
  std::vector<double> kp(joints), kd(joints), effort(joints);
  for (std::size_t i = 0; i < joints; ++i)
  {
    kp[i] = servos[i].kp;
    kd[i] = servos[i].kd;
    effort[i] = servos[i].effort;
  }
  double noise = 0.0, seed = 1.0, delay = 0.0;
  // Evaluation stops at the first bad key, so one line is printed. The seed's upper bound is the
  // largest 32-bit unsigned value, which keeps the later cast in range.
  if (!readNumbers(config, "physics.kp", joints, kp) || !readNumbers(config, "physics.kd", joints, kd) ||
      !readNumbers(config, "physics.effort", joints, effort) ||
      !readNumber(config, "physics.noise", 0.0, 1.0, noise) ||
      !readNumber(config, "physics.noise.seed", 0.0, 4294967295.0, seed) ||
      !readNumber(config, "physics.delay", 0.0, 100.0, delay))
    return RTC::RTC_ERROR;
  // The armature has no key and keeps its default.
  for (std::size_t i = 0; i < joints; ++i)
    servos[i] = {kp[i], kd[i], effort[i], servos[i].armature};

  m_arm = standins::ArmPhysics::create(model, servos, kTimestep_s, &error);
  if (!m_arm)
  {
    std::cerr << "PhysicsRobot: " << error << std::endl;
    return RTC::RTC_ERROR;
  }
  // A fractional delay is rounded to whole cycles, 2.6 becoming 3, whereas a fractional seed is
  // truncated.
  m_measured.reset(new standins::MeasuredAngles(joints, static_cast<unsigned>(std::lround(delay)), noise,
                                                static_cast<unsigned>(seed)));

  // The size set here is also the count that the parameter's parser below demands of new values.
  m_initial_posture.assign(joints, 0.0);
  if (!readNumbers(config, "physics.initial_posture", joints, m_initial_posture))
    return RTC::RTC_ERROR;
  // The last callback only raises a flag; the arm itself is moved in onExecute, between physics
  // steps.
  if (!configuration().bind(
          "initial_posture", standins::joinNumbers(m_initial_posture),
          [this](const std::string& value) {
            return standins::parseNumbers(value, m_initial_posture.size(), m_initial_posture);
          },
          std::to_string(joints) + " comma-separated numbers (rad)", [this] { m_posture_changed = true; }))
    return RTC::RTC_ERROR;
  m_arm->setPosture(m_initial_posture);
  // The filter starts from the arm's own angles because setPosture may have clamped the configured
  // ones to the joint ranges.
  m_measured->reset(m_arm->angles());
  // The sequence is sized once here, and publish relies on that when it writes by index.
  m_q_cur_out.data.length(static_cast<CORBA::ULong>(joints));
  std::cout << "PhysicsRobot: " << joints << " joints, " << kTimestep_s * 1000 << " ms steps" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PhysicsRobot::onActivated(RTC::UniqueId)
{
  m_cost.clear();
  // Without this, the time since the clock's last start would count as steps due in the first
  // cycle.
  restartClock();
  publish();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PhysicsRobot::onDeactivated(RTC::UniqueId)
{
  std::cout << "PhysicsRobot: " << m_cost.summary() << std::endl;
  return RTC::RTC_OK;
}

void PhysicsRobot::restartClock()
{
  m_clock_start = std::chrono::steady_clock::now();
  m_steps_since_start = 0;
}

RTC::ReturnCode_t PhysicsRobot::onExecute(RTC::UniqueId)
{
  // The posture goes first because it overwrites the servo targets; commands waiting in the same
  // cycle then replace its hold targets instead of being lost.
  if (m_posture_changed)
  {
    m_posture_changed = false;
    m_arm->setPosture(m_initial_posture);
    m_measured->reset(m_arm->angles());
  }
  // The newest command of each kind wins.
  while (m_q_ref_inIn.isNew())
  {
    m_q_ref_inIn.read();
    // A refused command is only counted, and the arm keeps following the last accepted one.
    if (!m_arm->commandAngles(m_q_ref_in.data, m_q_ref_in.data.length()))
      ++m_refused;
  }
  while (m_dq_ref_inIn.isNew())
  {
    m_dq_ref_inIn.read();
    if (!m_arm->commandVelocities(m_dq_ref_in.data, m_dq_ref_in.data.length()))
      ++m_refused;
  }
  while (m_ddq_ref_inIn.isNew())
    m_ddq_ref_inIn.read();

  // The steps the clock says are due (step k at k ms, to the nearest step, so
  // a cycle's jitter moves none): one a cycle, a few more after a late cycle.
  const auto now = std::chrono::steady_clock::now();
  // Counting from the clock's start, not from the previous cycle, keeps rounding errors from
  // adding up. With 2 steps done, a cycle at 2.4 ms runs none and one at 3.3 ms runs the third.
  const long due = std::lround(std::chrono::duration<double>(now - m_clock_start).count() / kTimestep_s);
  long steps = due - m_steps_since_start;
  // If 50 steps are due, 30 are dropped and 20 run, of which 19 count as late.
  if (steps > kMaxStepsPerCycle)
  {
    m_cost.addDropped(steps - kMaxStepsPerCycle);
    steps = kMaxStepsPerCycle;
  }
  if (steps > 1)
    m_cost.addLate(steps - 1);
  for (long i = 0; i < steps; ++i)
  {
    const auto start = std::chrono::steady_clock::now();
    m_arm->step();
    m_cost.add(std::chrono::steady_clock::now() - start);
  }
  m_steps_since_start += steps;
  // This holds only after steps were dropped. Restarting the clock forgets them; otherwise they
  // would be due again in the next cycle.
  if (due - m_steps_since_start > 0)
    restartClock();
  // A cycle with no step due publishes nothing, so the measurement delay does not advance either.
  if (steps > 0)
    publish();
  reportRefusals();
  return RTC::RTC_OK;
}

void PhysicsRobot::publish()
{
  // Each call moves the delay ring on by one sample, so it belongs here exactly once per write.
  const std::vector<double>& q = m_measured->measure(m_arm->angles());
  for (CORBA::ULong i = 0; i < q.size(); ++i)
    m_q_cur_out.data[i] = q[i];
  m_q_cur_outOut.write();
}

void PhysicsRobot::reportRefusals()
{
  const auto now = std::chrono::steady_clock::now();
  // Refusals within a second of the last report stay in the counter and appear in a later one.
  if (m_refused == 0 || now - m_last_report < std::chrono::seconds(1))
    return;
  std::cerr << "PhysicsRobot: refused " << m_refused << " joint commands (not " << m_arm->jointCount()
            << " finite values)" << std::endl;
  m_refused = 0;
  m_last_report = now;
}

static const char* physicsrobot_spec[] = OSTRA_COMPONENT_PROFILE("PhysicsRobot", "Simulator");

// Registers the PhysicsRobot factory; the executable's host calls it and the
// loadable module exports it.
extern "C" void PhysicsRobotInit(RTC::Manager* manager)
{
  coil::Properties profile(physicsrobot_spec);
  manager->registerFactory(profile, RTC::Create<PhysicsRobot>, RTC::Delete<PhysicsRobot>);
}
