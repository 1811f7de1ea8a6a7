/*
 * Plays the robot by applying joint angle commands to an IdealServo and publishing the angles it
 * reaches. A command is applied and published either on arrival, by the port listener, or in the
 * next cycle, where the cycle itself publishes. In both modes onExecute empties the input buffers,
 * and it skips its own publishing when a command's angles have just gone out. Listener and cycle
 * share the servo and the command flags, which m_lock guards. onInitialize must have created the
 * servo before activation, whose first act towards readers is to publish the posture.
 */
#include "RobotSim.h"

#include <ComponentHost.h>

#include "StandinConfig.h"

#include <hrpModel/Link.h>
#include <rtm/Manager.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

// Called as a sample is written to the port's buffer, which need not happen in the thread that
// runs onExecute.
void Callback_m_q_ref_in::operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_m_q_ref_in(data);
}

RobotSim::RobotSim(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_ref_inIn("q_ref_in", m_q_ref_in),
      m_dq_ref_inIn("dq_ref_in", m_dq_ref_in),
      m_ddq_ref_inIn("ddq_ref_in", m_ddq_ref_in),
      m_q_cur_outOut("q_cur_out", m_q_cur_out),
      m_q_cur_output(m_q_cur_writer.add(m_q_cur_outOut, m_q_cur_out))
{
}

RobotSim::~RobotSim()
{
  // The port does not own the listener, so it is removed there first and then deleted. The pointer
  // is null if the component was never activated with publishing on command.
  if (m_q_ref_in_listener != nullptr)
  {
    m_q_ref_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_ref_in_listener);
    delete m_q_ref_in_listener;
    m_q_ref_in_listener = nullptr;
  }
}

RTC::ReturnCode_t RobotSim::onInitialize()
{
  addInPort("q_ref_in", m_q_ref_inIn);
  addInPort("dq_ref_in", m_dq_ref_inIn);
  addInPort("ddq_ref_in", m_ddq_ref_inIn);
  addOutPort("q_cur_out", m_q_cur_outOut);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const hrp::BodyPtr body = standins::loadModel(config, "robot.model", "RobotSim");
  if (!body)
    return RTC::RTC_ERROR;

  std::vector<standins::IdealServo::Limits> limits;
  for (int i = 0; i < body->numJoints(); ++i)
  {
    // A joint number without a link still gets an entry, with limits that no finite command
    // exceeds, so that servo indexes keep matching the model's joint order.
    const hrp::Link* joint = body->joint(i);
    limits.push_back(joint ? standins::IdealServo::Limits{joint->llimit, joint->ulimit}
                           : standins::IdealServo::Limits{-DBL_MAX, DBL_MAX});
  }
  m_servo.reset(new standins::IdealServo(limits));

  // The start posture is the configuration parameter "initial_posture": a new
  // value puts the servo there at the start of the next cycle.
  m_initial_posture.assign(limits.size(), 0.0);
  std::string text = config.getProperty("robot.initial_posture");
  // An empty property keeps the zeros assigned above; any other text must hold one number per
  // joint.
  if (!text.empty() && !standins::parseNumbers(text, limits.size(), m_initial_posture))
  {
    std::cerr << "RobotSim: robot.initial_posture needs " << limits.size()
              << " comma-separated numbers, got \"" << text << "\"" << std::endl;
    return RTC::RTC_ERROR;
  }
  // The parameter needs a text even without the property, so it gets the zeros written out.
  if (text.empty())
    text = standins::joinNumbers(m_initial_posture);
  // Goes through the servo's command(), so a posture outside the joint limits is clamped. The lock
  // is needed because a command may arrive at the same time.
  const auto take_posture = [this] {
    std::lock_guard<std::mutex> lock(m_lock);
    m_servo->command(m_initial_posture, m_initial_posture.size());
  };
  if (!configuration().bind(
          "initial_posture", text,
          [this](const std::string& value) { return standins::parseNumbers(value, m_initial_posture.size(), m_initial_posture); },
          std::to_string(limits.size()) + " comma-separated numbers (rad)", take_posture))
    return RTC::RTC_ERROR;
  take_posture();
  // Only the exact text "NO" turns this off.
  m_publish_on_command = config.getProperty("robot.publish_on_command", "YES") != "NO";
  const std::string drop_every = config.getProperty("robot.drop_every", "0");
  char* end = nullptr;
  errno = 0;
  m_drop_every = std::strtoul(drop_every.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the value, so the sign is checked apart. The end
  // pointer catches trailing text as in "10x", and errno, cleared before the call, catches a
  // number too large.
  if (drop_every.empty() || *end != '\0' || errno != 0 || drop_every[0] == '-')
  {
    std::cerr << "RobotSim: robot.drop_every needs a whole number of commands (0: none), got \"" << drop_every
              << "\"" << std::endl;
    return RTC::RTC_ERROR;
  }
  addProfileCount("commands_taken", m_commands_taken);
  addProfileCount("commands_replaced", m_commands_replaced);
  addProfileCount("idle_cycles", m_idle_cycles);

  return RTC::RTC_OK;
}

RTC::ReturnCode_t RobotSim::onActivated(RTC::UniqueId)
{
  // The listener stays registered after deactivation, so the null check keeps a second activation
  // from adding another; m_active makes it ignore commands in between.
  if (m_publish_on_command && m_q_ref_in_listener == nullptr)
  {
    m_q_ref_in_listener = new Callback_m_q_ref_in(this);
    m_q_ref_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_ref_in_listener, false);
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counting starts again, so robot.drop_every hits the same positions in every activation.
    m_arrived = 0;
    m_took_command = false;
  }
  for (std::atomic<uint64_t>* count : {&m_commands_taken, &m_commands_replaced, &m_idle_cycles})
    count->store(0, std::memory_order_relaxed);
  // Set after the counters are cleared, so that no command taken by the listener is counted and
  // then wiped. The publish after it shows the posture before the first cycle.
  m_active = true;
  publish();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RobotSim::onDeactivated(RTC::UniqueId)
{
  m_active = false;
  return RTC::RTC_OK;
}

void RobotSim::_update_m_q_ref_in(const RTC::TimedDoubleSeq& data)
{
  // A command dropped by takeCommand() is not published. One the servo refuses still passes here,
  // and the unchanged angles go out.
  if (!m_active || !takeCommand(data))
    return;
  m_commands_taken.fetch_add(1, std::memory_order_relaxed);
  publish();
  std::lock_guard<std::mutex> lock(m_lock);
  m_command_published = true;
}

RTC::ReturnCode_t RobotSim::onExecute(RTC::UniqueId)
{
  // Commands already applied on arrival are only taken out of the buffer;
  // otherwise every waiting one is applied so the newest wins.
  unsigned long applied = 0;
  while (m_q_ref_inIn.isNew())
  {
    m_q_ref_inIn.read();
    // In publish-on-command mode the listener has already handled this sample, and the first
    // condition keeps it from being applied twice.
    if (!m_publish_on_command && takeCommand(m_q_ref_in))
      ++applied;
  }
  // Of the commands applied in one cycle the newest wins: the others were replaced.
  if (applied != 0)
  {
    // Three commands waiting in one cycle count as one taken and two replaced.
    m_commands_taken.fetch_add(1, std::memory_order_relaxed);
    m_commands_replaced.fetch_add(applied - 1, std::memory_order_relaxed);
  }
  // The ideal servo follows angles only; velocities and accelerations are read just to empty their
  // buffers.
  while (m_dq_ref_inIn.isNew())
    m_dq_ref_inIn.read();
  while (m_ddq_ref_inIn.isNew())
    m_ddq_ref_inIn.read();
  // A command's angles published since the last cycle are the newest: the
  // cycle publishes only when no command came, so q_cur_out carries one
  // sample a cycle either way.
  bool command_published = false;
  {
    // Read and cleared under one lock, so a command published meanwhile is seen either by this
    // cycle or by the next. A cycle is idle if no command was taken since the one before.
    std::lock_guard<std::mutex> lock(m_lock);
    command_published = m_command_published;
    m_command_published = false;
    if (!m_took_command && m_active)
      m_idle_cycles.fetch_add(1, std::memory_order_relaxed);
    m_took_command = false;
  }
  // Called outside the block above because publish() takes m_lock itself, and a std::mutex must
  // not be locked twice by one thread.
  if (!command_published)
    publish();
  reportRefusals();
  return RTC::RTC_OK;
}

bool RobotSim::takeCommand(const RTC::TimedDoubleSeq& q_ref)
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_arrived;
    // With m_drop_every at 3, commands 3, 6 and 9 are dropped and counted as replaced. The test
    // for 0 turns dropping off and also prevents a division by zero.
    if (m_drop_every != 0 && m_arrived % m_drop_every == 0)
    {
      m_commands_replaced.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    m_took_command = true;
  }
  command(q_ref);
  return true;
}

void RobotSim::command(const RTC::TimedDoubleSeq& q_ref)
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_servo->command(q_ref.data, q_ref.data.length()))
    ++m_refused;
}

void RobotSim::publish()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The angles are copied under the lock, so a sample never mixes two commands. Sending comes
    // after the lock is released and so does not hold up an arriving command.
    m_q_cur_writer.stage([this] {
      RTC::TimedDoubleSeq& staged = m_q_cur_output.staged();
      const std::vector<double>& q = m_servo->angles();
      staged.data.length(static_cast<CORBA::ULong>(q.size()));
      for (CORBA::ULong i = 0; i < q.size(); ++i)
        staged.data[i] = q[i];
    });
  }
  m_q_cur_writer.send();
}

void RobotSim::reportRefusals()
{
  unsigned long refused = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Limits the output to one line a second. Refusals in between stay in m_refused and are added
    // up: 500 within that second appear as one line with the number 500.
    if (m_refused == 0 || now - m_last_report < std::chrono::seconds(1))
      return;
    refused = m_refused;
    m_refused = 0;
    m_last_report = now;
  }
  // Written after the lock is released, so slow output does not delay commands.
  std::cerr << "RobotSim: refused " << refused << " joint angle commands (not " << m_servo->size()
            << " finite values)" << std::endl;
}

static const char* robotsim_spec[] = OSTRA_COMPONENT_PROFILE("RobotSim", "Simulator");

// Registers the RobotSim factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void RobotSimInit(RTC::Manager* manager)
{
  coil::Properties profile(robotsim_spec);
  manager->registerFactory(profile, RTC::Create<RobotSim>, RTC::Delete<RobotSim>);
}
