/*
 * Runs a 9-joint velocity controller as a periodic RT component. Activation seeds the commands
 * from the measured angles, and a short hold follows before velocities are applied. In a step,
 * joint samples pass through admitRead, computeCommands turns them into working vectors, and
 * writeCommandOutputs copies those to the port data once commandsFinite has accepted them. The
 * same copy saves the step as the state recoverStep returns to, so the check must stay ahead of
 * it. Port data, working vectors, logs and the cycle counter persist between steps, and
 * deactivation resets the inputs and commands.
 */
#include "Ostra_Controller.h"

#include "ComponentHost.h"
#include "LogFile.h"
#include "ModelLoad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

// The five logs and the cycle counter of this component type (one instance per
// process); internal linkage, so other components in the process have their own.
static std::ofstream ofs1;  // log/log_q_cur_in.dat
static std::ofstream ofs2;  // log/log_dq_ref_out.dat
static std::ofstream ofs3;  // log/log_q_ref_in.dat
static std::ofstream ofs4;  // log/log_dq_ref_in.dat
static std::ofstream ofs5;  // log/log_q_ref_out.dat
static int roop_count = 0;

namespace
{
constexpr CORBA::ULong kJointCount = 9;
constexpr CORBA::ULong kImageLength = 307200;
constexpr CORBA::Long kNoImage = -1;
// Serves both as the hold timer's increment and as the integration step. No clock is read, so the
// angle commands match real time only if onExecute is called every 0.001 s.
constexpr double kCycle_s = 0.001;
constexpr double kHoldEnd_s = 0.01;

void setZeros(RTC::TimedDoubleSeq& vector)
{
  // The length is set first because fill_n writes through the raw buffer, which must already hold
  // kJointCount elements.
  vector.data.length(kJointCount);
  std::fill_n(vector.data.get_buffer(), kJointCount, 0.0);
}

void markNoImage(RTC::TimedLongSeq& image)
{
  image.data.length(kImageLength);
  std::fill_n(image.data.get_buffer(), kImageLength, kNoImage);
}

void reportLimit(const char* limit, int joint)
{
  std::cout << "[Controller]joint " << limit << " error: joint " << joint << std::endl;
}
}  // namespace

// Each port is bound to the data member passed with its name: read() stores into that member and
// write() sends it. The header declares the data before the ports, so the members exist when the
// ports bind to them.
Ostra_Controller::Ostra_Controller(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_ref_inIn("q_ref_in", m_q_ref_in),
      m_dq_ref_inIn("dq_ref_in", m_dq_ref_in),
      m_q_cur_inIn("q_cur_in", m_q_cur_in),
      m_image_inIn("image_in", m_image_in),
      m_q_ref_outOut("q_ref_out", m_q_ref_out),
      m_dq_ref_outOut("dq_ref_out", m_dq_ref_out),
      m_ddq_ref_outOut("ddq_ref_out", m_ddq_ref_out),
      m_q_cur_outOut("q_cur_out", m_q_cur_out),
      m_image_outOut("image_out", m_image_out),
      m_hold_time(0.0),
      m_q_ref_in_finite(kJointCount),
      m_dq_ref_in_finite(kJointCount),
      m_q_cur_in_finite(kJointCount)
{
  // Time stamps are never set: every value goes out with time zero.
  for (RTC::Time* stamp : {&m_q_ref_in.tm, &m_dq_ref_in.tm, &m_q_cur_in.tm, &m_image_in.tm, &m_q_ref_out.tm,
                           &m_dq_ref_out.tm, &m_ddq_ref_out.tm, &m_q_cur_out.tm, &m_image_out.tm})
    stamp->sec = stamp->nsec = 0;
}

Ostra_Controller::~Ostra_Controller() = default;

RTC::ReturnCode_t Ostra_Controller::onInitialize()
{
  addInPort("q_ref_in", m_q_ref_inIn);
  addInPort("dq_ref_in", m_dq_ref_inIn);
  addInPort("q_cur_in", m_q_cur_inIn);
  addInPort("image_in", m_image_inIn);
  addOutPort("q_ref_out", m_q_ref_outOut);
  addOutPort("dq_ref_out", m_dq_ref_outOut);
  addOutPort("ddq_ref_out", m_ddq_ref_outOut);
  addOutPort("q_cur_out", m_q_cur_outOut);
  addOutPort("image_out", m_image_outOut);

  m_image_out.data.length(kImageLength);
  // Must precede clearInputsAndCommands, which fills from begin() to end() and never resizes.
  // m_q_init is not cleared there; it gets its zeros from this resize and its real values from the
  // first hold step.
  for (std::vector<double>* working : {&m_q_cur, &m_q_ref, &m_dq_ref, &m_q_cur_old, &m_q_ref_old, &m_q_init})
    working->resize(kJointCount);
  clearInputsAndCommands();

  std::string directory;
  if (!ostra::componentWorkingDirectory(getProperties(), directory))
    return RTC::RTC_ERROR;
  m_log_folder = ostra::componentLogFolder(getProperties());
  const std::string path = directory + "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
  m_robot = new hrp::Body();
  if (!ModelLoad(m_robot, path))
    return RTC::RTC_ERROR;
  // Joint i of the model is element i of every joint vector: a longer joint
  // list belongs to another robot.
  if (m_robot->numJoints() > static_cast<int>(kJointCount))
  {
    std::cerr << "[Controller]model has " << m_robot->numJoints() << " joints, at most " << kJointCount
              << " are supported" << std::endl;
    return RTC::RTC_ERROR;
  }

  addProfileCount("steps", m_steps);
  addProfileCount("stale_state_steps", m_stale_state_steps);
  addProfileCount("stale_command_steps", m_stale_command_steps);

  std::cout << "---------- on Initialize ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Ostra_Controller::onActivated(RTC::UniqueId)
{
  if (m_q_cur_inIn.read())
    admitRead(m_q_cur_in, m_q_cur_in_finite, m_q_cur_in_report, "q_cur_in");
  for (CORBA::ULong i = 0; i < kJointCount; ++i)
  {
    // The checked read comes before any port write or log opening, so a short sample leaves this
    // method with no command sent.
    m_q_cur[i] = m_q_cur_in.data[i];
    // Seeding the old vectors gives recoverStep a valid state to return to even if the first step
    // fails.
    m_q_ref[i] = m_q_cur_old[i] = m_q_ref_old[i] = m_q_cur[i];
    m_q_cur_out.data[i] = m_q_ref_out.data[i] = m_q_cur[i];
    m_dq_ref[i] = m_dq_ref_out.data[i] = m_ddq_ref_out.data[i] = 0.0;
  }
  m_q_ref_outOut.write();
  m_dq_ref_outOut.write();
  m_ddq_ref_outOut.write();

  roop_count = 0;
  ostra::openLog(ofs1, (m_log_folder + "log_q_cur_in.dat").c_str());
  ostra::openLog(ofs2, (m_log_folder + "log_dq_ref_out.dat").c_str());
  ostra::openLog(ofs3, (m_log_folder + "log_q_ref_in.dat").c_str());
  ostra::openLog(ofs4, (m_log_folder + "log_dq_ref_in.dat").c_str());
  ostra::openLog(ofs5, (m_log_folder + "log_q_ref_out.dat").c_str());
  // Exactly 0.0 is what makes computeCommands capture a new hold position.
  m_hold_time = 0.0;
  for (std::atomic<uint64_t>* count : {&m_steps, &m_stale_state_steps, &m_stale_command_steps})
    count->store(0, std::memory_order_relaxed);

  std::cout << " Joint Velocity Control mode " << std::endl;
  std::cout << "---------- on Activated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Ostra_Controller::onDeactivated(RTC::UniqueId)
{
  clearInputsAndCommands();
  roop_count = 0;
  for (std::ofstream* log : {&ofs1, &ofs2, &ofs3, &ofs4, &ofs5})
    ostra::closeLog(*log);
  std::cout << "---------- on Deactivated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Ostra_Controller::onExecute(RTC::UniqueId)
{
  // Without a new sample the read would give the last one again (readback):
  // the member keeps its value either way.
  m_measured_new = m_q_cur_inIn.isNew();
  if (m_measured_new && m_q_cur_inIn.read())
    admitRead(m_q_cur_in, m_q_cur_in_finite, m_q_cur_in_report, "q_cur_in");
  // Counted before the work, so steps that end in recovery are included. Relaxed order is enough
  // because no other data is published through these counters.
  m_steps.fetch_add(1, std::memory_order_relaxed);
  readPassThroughInputs();

  try
  {
    computeCommands();
    if (commandsFinite())
    {
      reportLimitViolations();
      // Runs before the image check below, so a short image sample costs only the image: the new
      // joint commands are already stored and still go out.
      writeCommandOutputs();
      // The checked access of the last element turns a short image sample into
      // the sequence's index error before anything is copied.
      static_cast<void>(m_image_in.data[kImageLength - 1]);
      // Only the copy is skipped for an unchanged image. The length check above runs each step, so
      // a short sample keeps the output at -1 until a new image arrives.
      if (!m_image_passed)
        std::memcpy(m_image_out.data.get_buffer(), m_image_in.data.get_buffer(), kImageLength * sizeof(CORBA::Long));
      m_image_passed = true;
    }
    else
    {
      recoverStep();
    }
  }
  catch (...)
  {
    // Catching the index error here lets the port writes below still happen in a failed step.
    recoverStep();
  }

  m_q_ref_outOut.write();
  m_dq_ref_outOut.write();
  m_ddq_ref_outOut.write();
  m_q_cur_outOut.write();
  m_image_outOut.write();

  // A too short q_cur_in or dq_ref_in sample stops its line after the
  // elements that exist and the index error leaves the step.
  ++roop_count;
  // A short q_cur_in fails in this first call, so the other four logs get no line for the step.
  // The counter has already advanced, so later lines carry a number that shows the gap.
  ostra::writeLogLine(ofs1, roop_count, m_q_cur_in.data, kJointCount);
  ostra::writeLogLine(ofs2, roop_count, m_dq_ref_out.data, kJointCount);
  ostra::writeLogLine(ofs3, roop_count, m_q_ref_in.data, kJointCount);
  ostra::writeLogLine(ofs4, roop_count, m_dq_ref_in.data, kJointCount);
  ostra::writeLogLine(ofs5, roop_count, m_q_ref_out.data, kJointCount);
  return RTC::RTC_OK;
}

void Ostra_Controller::clearInputsAndCommands()
{
  for (RTC::TimedDoubleSeq* vector :
       {&m_q_ref_in, &m_dq_ref_in, &m_q_ref_out, &m_dq_ref_out, &m_ddq_ref_out, &m_q_cur_in, &m_q_cur_out})
    setZeros(*vector);
  for (std::vector<double>* working : {&m_q_cur, &m_q_ref, &m_dq_ref, &m_q_cur_old, &m_q_ref_old})
    std::fill(working->begin(), working->end(), 0.0);
  markNoImage(m_image_in);
  m_image_passed = false;
  // Remembered after the zeroing, so the fallback for a rejected sample is 9 zeros and not a value
  // from the previous activation.
  m_q_ref_in_finite.remember(m_q_ref_in);
  m_dq_ref_in_finite.remember(m_dq_ref_in);
  m_q_cur_in_finite.remember(m_q_cur_in);
}

void Ostra_Controller::admitRead(RTC::TimedDoubleSeq& sample, ostra::LastAcceptedSample& last_finite,
                                 ostra::SampleRunReport& report, const char* port)
{
  ostra::NonFinite found;
  if (last_finite.admitFinite(sample, found))
  {
    // Ends the current run of rejected samples, so the next bad one is reported again.
    report.sampleUsed();
    return;
  }
  if (report.opensRun(1))
    ostra::reportNonFinite(std::cerr, getInstanceName(), port, found,
                           "the previous values stay in force until a finite sample arrives");
}

void Ostra_Controller::readPassThroughInputs()
{
  if (m_q_ref_inIn.isNew())
  {
    m_q_ref_inIn.read();
    admitRead(m_q_ref_in, m_q_ref_in_finite, m_q_ref_in_report, "q_ref_in");
    // Padding has to follow admitRead, which would otherwise see the NaN and reject the whole
    // sample. With 7 elements received, 0 to 6 are kept and 7 and 8 become NaN; q_ref_in is only
    // logged, so they reach no command.
    const CORBA::ULong arrived = m_q_ref_in.data.length();
    if (arrived < kJointCount)
    {
      m_q_ref_in.data.length(kJointCount);
      for (CORBA::ULong i = arrived; i < kJointCount; ++i)
        m_q_ref_in.data[i] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  if (m_image_inIn.isNew())
  {
    m_image_passed = false;
    m_image_inIn.read();
  }
}

void Ostra_Controller::computeCommands()
{
  // Hold steps return early: they leave dq_ref_in unread, m_q_cur at its activation value and both
  // stale counters unchanged.
  if (m_hold_time < kHoldEnd_s)
  {
    if (m_hold_time == 0.0)
    {
      // If a short sample raises the index error here, m_hold_time is still 0.0 and the next step
      // tries the capture again.
      for (CORBA::ULong i = 0; i < kJointCount; ++i)
        m_q_init[i] = m_q_cur_in.data[i];
    }
    for (CORBA::ULong i = 0; i < kJointCount; ++i)
    {
      m_q_ref[i] = m_q_init[i];
      m_dq_ref[i] = 0.0;
    }
    m_hold_time += kCycle_s;
    return;
  }

  for (CORBA::ULong i = 0; i < kJointCount; ++i)
  {
    m_q_cur[i] = m_q_cur_in.data[i];
    // Starts from the measured angle, not the previous command, so position error does not build
    // up in the command.
    m_q_ref[i] = m_q_cur[i];
  }
  if (!m_measured_new)
    m_stale_state_steps.fetch_add(1, std::memory_order_relaxed);
  if (m_dq_ref_inIn.isNew())
  {
    m_dq_ref_inIn.read();
    admitRead(m_dq_ref_in, m_dq_ref_in_finite, m_dq_ref_in_report, "dq_ref_in");
    for (CORBA::ULong i = 0; i < kJointCount; ++i)
    {
      m_dq_ref[i] = m_dq_ref_in.data[i];
      // For example, a measured 0.5 rad and a command of 0.2 rad/s give 0.5 + 0.001 * 0.2 = 0.5002
      // rad.
      m_q_ref[i] = m_q_cur[i] + kCycle_s * m_dq_ref[i];
    }
  }
  else
  {
    // Without a new command m_q_ref stays at the measured angles, while m_dq_ref keeps the value
    // of the previous step.
    m_stale_command_steps.fetch_add(1, std::memory_order_relaxed);
    std::cout << "No input data" << std::endl;
  }
}

void Ostra_Controller::reportLimitViolations() const
{
  // onInitialize rejects models with more than 9 joints, which keeps the unchecked vector indexing
  // in range. Violations are only printed; the command is sent unchanged.
  for (int i = 0; i < m_robot->numJoints(); ++i)
  {
    const hrp::Link* joint = m_robot->joint(i);
    if (joint == nullptr)  // an unused joint id has no limits
      continue;
    if (m_dq_ref[i] < joint->lvlimit)
      reportLimit("lvlimit", i);
    if (m_dq_ref[i] > joint->uvlimit)
      reportLimit("uvlimit", i);
    if (m_q_ref[i] < joint->llimit)
      reportLimit("llimit", i);
    if (m_q_ref[i] > joint->ulimit)
      reportLimit("ulimit", i);
  }
}

bool Ostra_Controller::commandsFinite() const
{
  for (CORBA::ULong i = 0; i < kJointCount; ++i)
    if (!std::isfinite(m_q_ref[i]) || !std::isfinite(m_dq_ref[i]))
      return false;
  return true;
}

void Ostra_Controller::recoverStep()
{
  std::cerr << "an error occured" << std::endl;
  for (CORBA::ULong i = 0; i < kJointCount; ++i)
  {
    // Undoes a partly finished computeCommands, for instance when a 5-element dq_ref_in has
    // changed joints 0 to 4 before the index error. Only working vectors are restored; the joint
    // port data keeps what writeCommandOutputs last stored.
    m_q_ref[i] = m_q_ref_old[i];
    m_q_cur[i] = m_q_cur_old[i];
    m_dq_ref[i] = 0.0;
  }
  std::fill_n(m_image_out.data.get_buffer(), kImageLength, kNoImage);
  // The output no longer matches m_image_in, so the next good step must copy the pixels again even
  // if no new image has come.
  m_image_passed = false;
}

void Ostra_Controller::writeCommandOutputs()
{
  for (CORBA::ULong i = 0; i < kJointCount; ++i)
  {
    m_q_ref_out.data[i] = m_q_ref[i];
    m_dq_ref_out.data[i] = m_dq_ref[i];
    m_ddq_ref_out.data[i] = 0.0;
    m_q_cur_out.data[i] = m_q_cur[i];
    // Saved only here, after the finite check, so the rollback state never holds NaN or infinity
    // from a rejected step.
    m_q_ref_old[i] = m_q_ref[i];
    m_q_cur_old[i] = m_q_cur[i];
  }
}

static const char* ostra_controller_spec[] = OSTRA_COMPONENT_PROFILE("Ostra_Controller", "Generic");

// Registers the Ostra_Controller factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void Ostra_ControllerInit(RTC::Manager* manager)
{
  coil::Properties profile(ostra_controller_spec);
  // Only registers how to create and delete the component; no instance is built until the manager
  // is asked for one.
  manager->registerFactory(profile, RTC::Create<Ostra_Controller>, RTC::Delete<Ostra_Controller>);
}
