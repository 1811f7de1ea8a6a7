#include "RelativePositionControl.h"

#include <ComponentHost.h>
#include <LogFile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

// Per-process log streams and cycle counter, touched only in runs of the
// component's data-triggered step; internal linkage, so other components in
// the process have their own.
static std::ofstream ofs1, ofs2, ofs3, ofs4, ofs5, ofs6, ofs7;
static int roop_count = 0;

namespace
{
const double kSamplePeriod = 0.001;  // trajectory sampling and servo scaling [s]
const double kServoGain = 0.001;
// Appended directly to the working directory, hence the leading slash; from /a/b/c the model
// folder resolves to /a/model/Ostra.
const char* const kModelFile = "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";

// The reference pose followed by the current pose, as one 12-value log row.
struct PosePair
{
  // References only, so the pair must not outlive the two vectors; the temporary built in
  // writeLogs keeps to that.
  const RelativePositionControl::Vector& ref;
  const RelativePositionControl::Vector& cur;
  double operator[](std::size_t i) const { return i < 6 ? ref(i) : cur(i - 6); }
};

// Copies the elements of `from` into `to`, reusing its storage when the
// lengths agree.
void copySequence(const RTC::TimedDoubleSeq& from, RTC::TimedDoubleSeq& to)
{
  const CORBA::ULong n = from.data.length();
  to.data.length(n);
  for (CORBA::ULong i = 0; i < n; ++i)
    to.data[i] = from.data[i];
}
}  // namespace

void Callback_m_q_cur_in::operator()(const RTC::ConnectorInfo& info,
                                     const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_m_q_cur_in(info, data);
}

void Callback_m_marker_in::operator()(const RTC::ConnectorInfo& info,
                                      const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_m_marker_in(info, data);
}

RelativePositionControl::RelativePositionControl(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_q_cur_inIn("q_cur_in", m_q_cur_in),
    m_marker_inIn("marker_in", m_marker_in),
    m_dq_ref_outOut("dq_ref_out", m_dq_ref_out),
    m_end_pose_outOut("end_pose_out", m_end_pose_out),
    m_ref_pose_outOut("ref_pose_out", m_ref_pose_out),
    m_RelativePositionControlServicePort("RelativePositionControlService"),
    m_RelativePositionControlService(dataTriggeredStep().lock()),
    m_q_angle(boost::numeric::ublas::zero_vector<double>(kArmJoints)),
    m_q_prev(boost::numeric::ublas::zero_vector<double>(kArmJoints)),
    m_delta_q(boost::numeric::ublas::zero_vector<double>(kArmJoints)),
    m_dq(boost::numeric::ublas::zero_vector<double>(kArmJoints)),
    m_xyzrpy_cur(boost::numeric::ublas::zero_vector<double>(6)),
    m_xyzrpy_ref(boost::numeric::ublas::zero_vector<double>(6)),
    m_new_marker(false),
    m_first_move(true),
    m_q_cur_in_listener(nullptr),
    m_marker_in_listener(nullptr),
    m_joint_goal(kArmJoints),
    m_stops_seen(0),
    m_marker_in_accepted(kMaxMarkers * Marker::kRecordSize),
    m_dq_ref_output(m_outputs.add(m_dq_ref_outOut, m_dq_ref_out)),
    m_end_pose_output(m_outputs.add(m_end_pose_outOut, m_end_pose_out)),
    m_ref_pose_output(m_outputs.add(m_ref_pose_outOut, m_ref_pose_out))
{
}

// The listeners were added with autoclean false, so the component deletes them itself, after
// taking each one off its port.
RelativePositionControl::~RelativePositionControl()
{
  if (m_q_cur_in_listener != nullptr)
  {
    m_q_cur_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_cur_in_listener);
    delete m_q_cur_in_listener;
    m_q_cur_in_listener = nullptr;
  }
  if (m_marker_in_listener != nullptr)
  {
    m_marker_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, m_marker_in_listener);
    delete m_marker_in_listener;
    m_marker_in_listener = nullptr;
  }
}

RTC::ReturnCode_t RelativePositionControl::onInitialize()
{
  addInPort("q_cur_in", m_q_cur_inIn);
  addInPort("marker_in", m_marker_inIn);
  addOutPort("dq_ref_out", m_dq_ref_outOut);
  addOutPort("end_pose_out", m_end_pose_outOut);

  m_RelativePositionControlServicePort.registerProvider(
      "RelativePositionControlService", "RelativePositionControlService",
      m_RelativePositionControlService);
  addPort(m_RelativePositionControlServicePort);
  // After the specified ports, so that theirs keep their places in the port list.
  addOutPort("ref_pose_out", m_ref_pose_outOut);
  dataTriggeredStep().triggeredBy(m_q_cur_inIn);
  dataTriggeredStep().triggeredBy(m_marker_inIn);
  dataTriggeredStep().sends(m_outputs);

  std::string directory;
  if (!ostra::componentWorkingDirectory(getProperties(), directory))
    return RTC::RTC_ERROR;
  m_model_path << directory << kModelFile;
  m_log_folder = ostra::componentLogFolder(getProperties());
  m_marker.setup(m_model_path.str(), "BASE", "J6", 0);
  Vector lower, upper;
  m_marker.joint_velocity_bounds(lower, upper);
  m_joint_move.setVelocityBounds(lower, upper);

  std::cout << "---------- on Initialize ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RelativePositionControl::onActivated(RTC::UniqueId)
{
  if (m_q_cur_in_listener == nullptr)
  {
    m_q_cur_in_listener = new Callback_m_q_cur_in(this);
    m_q_cur_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_cur_in_listener, false);
  }
  if (m_marker_in_listener == nullptr)
  {
    m_marker_in_listener = new Callback_m_marker_in(this);
    m_marker_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, m_marker_in_listener, false);
  }
  roop_count = 0;
  ostra::openLog(ofs1, (m_log_folder + "log_dq_ref_out.dat").c_str());
  ostra::openLog(ofs2, (m_log_folder + "log_q_cur_in.dat").c_str());
  ostra::openLog(ofs3, (m_log_folder + "log_marker_in.dat").c_str());
  ostra::openLog(ofs4, (m_log_folder + "log_end_pose_out.dat").c_str());
  ostra::openLog(ofs5, (m_log_folder + "log_xyzrpy.dat").c_str());
  ostra::openLog(ofs6, (m_log_folder + "log_q_ref.dat").c_str());
  ostra::openLog(ofs7, (m_log_folder + "log_dq_ref.dat").c_str());
  std::cout << "---------- on Activated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RelativePositionControl::onDeactivated(RTC::UniqueId)
{
  m_marker.clear();
  roop_count = 0;
  ostra::closeLog(ofs1);
  ostra::closeLog(ofs2);
  ostra::closeLog(ofs3);
  ostra::closeLog(ofs4);
  ostra::closeLog(ofs5);
  ostra::closeLog(ofs6);
  ostra::closeLog(ofs7);
  std::cout << "---------- on Deactivated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RelativePositionControl::onExecute(RTC::UniqueId)
{
  return RTC::RTC_OK;
}

void RelativePositionControl::_update_m_marker_in(const RTC::ConnectorInfo&,
                                                  const RTC::TimedDoubleSeq& data)
{
  // The log shows the list in force. With several writers the sample read
  // can be another than `data`, so the list taken is copied over it.
  m_marker_inIn.read();
  const CORBA::ULong length = data.data.length();
  if (length > kMaxMarkers * Marker::kRecordSize)
  {
    m_marker_in_accepted.restore(m_marker_in);
    if (m_marker_in_report.opensRun(1))
      std::cerr << getInstanceName() << ": marker_in sample of " << length << " values is longer than "
                << kMaxMarkers << " markers of " << Marker::kRecordSize
                << "; the previous marker list stays in force until a shorter one arrives" << std::endl;
    return;
  }
  m_marker_in_report.sampleUsed();
  copySequence(data, m_marker_in);
  m_marker_in_accepted.remember(m_marker_in);
  m_marker.set_cur_marker(data);
  m_new_marker = true;
}

void RelativePositionControl::_update_m_q_cur_in(const RTC::ConnectorInfo&,
                                                 const RTC::TimedDoubleSeq& data)
{
  m_q_cur_inIn.read();

  const double* q = data.data.get_buffer();
  const std::size_t len = data.data.length();
  if (len != kArmJoints)
  {
    m_marker.check_joint_limit(q, len);
    return;
  }

  // A model whose arm path is not 6 joints is treated like a missing one.
  const bool model_ready = m_marker.ready() && m_marker.joint_count() == kArmJoints;
  if (m_marker.check_joint_limit(q, len))
    m_marker.update(q, len);
  else
    m_marker.update(&m_q_prev(0), kArmJoints);
  if (model_ready)
    m_marker.get_angle(m_q_angle);

  // A stop since the last cycle ends the move in force, also when the next
  // start came before any cycle ran in mode 0.
  if (m_RelativePositionControlService.m_stop_count != m_stops_seen)
  {
    m_stops_seen = m_RelativePositionControlService.m_stop_count;
    m_first_move = true;
  }
  std::fill(m_dq.begin(), m_dq.end(), 0.0);
  const int mode = m_RelativePositionControlService.m_mode;
  modeStep(mode, model_ready);

  m_marker.xyzRPY(m_marker.cur_end(), m_xyzrpy_cur);
  m_marker.xyzRPY(m_marker.ref_end(), m_xyzrpy_ref);
  m_marker.check_joint_velocity_limit(m_dq);

  m_dq_ref_staged.data.length(kArmJoints);
  for (unsigned int i = 0; i < kArmJoints; ++i)
  {
    m_dq_ref_staged.data[i] = m_dq(i);
    m_q_prev(i) = m_q_angle(i);
  }
  m_marker.get_end_pose(m_end_pose_staged);
  m_marker.get_ref_end_pose(m_ref_pose_staged, mode == 2 && model_ready && m_marker.has_ref_end());

  ++roop_count;
  writeLogs();

  // Sent by the layer once this run of the step is over.
  m_outputs.stage([this] {
    m_dq_ref_output.staged() = m_dq_ref_staged;
    m_end_pose_output.staged() = m_end_pose_staged;
    m_ref_pose_output.staged() = m_ref_pose_staged;
  });
}

void RelativePositionControl::modeStep(int mode, bool model_ready)
{
  bool mode_error = false;
  switch (mode)
  {
    case 1:
      if (m_first_move)
      {
        planJointMove(model_ready);
        m_first_move = false;
      }
      if (m_joint_move.step(m_q_angle, m_dq) == JointMove::Cycle::kGaveUp)
        reportMoveGivenUp();
      break;
    case 2:
      m_first_move = true;
      if (m_new_marker)
      {
        m_marker.set_offset(m_RelativePositionControlService.m_ref_pose);
        if (model_ready)
          m_marker.calc_delta_q(m_delta_q);
        m_new_marker = false;
      }
      for (unsigned int i = 0; i < kArmJoints; ++i)
        m_dq(i) = (m_delta_q(i) * kServoGain) / kSamplePeriod;
      break;
    case 0:
      m_marker.clear();
      m_joint_move.clear();
      m_first_move = true;
      break;
    default:
      mode_error = true;
      m_marker.clear();
      m_joint_move.clear();
      break;
  }
  if (!model_ready)
    std::fill(m_dq.begin(), m_dq.end(), 0.0);
  if (mode_error)
    std::cout << "[RelativePositionControl] control mode error!" << std::endl;
}

void RelativePositionControl::planJointMove(bool model_ready)
{
  m_joint_goal = m_RelativePositionControlService.m_joint_target;
  if (!model_ready)
  {
    m_joint_move.planNothing(m_q_angle);
    return;
  }
  AngleLimitViolation outside;
  if (m_marker.find_angle_limit_violation(m_joint_goal, outside))
  {
    std::cout << "[RelativePositionControl] move not planned: joint " << outside.joint << " (" << outside.name
              << ") target " << outside.angle << " rad ";
    if (outside.finite)
      std::cout << "is " << (outside.upper ? "above its upper" : "below its lower") << " limit " << outside.limit
                << " rad";
    else
      std::cout << "is not a finite angle";
    std::cout << std::endl;
    m_joint_move.planNothing(m_q_angle);
    return;
  }
  m_joint_move.plan(m_q_angle, m_joint_goal, m_RelativePositionControlService.m_move_time);
}

void RelativePositionControl::reportMoveGivenUp()
{
  std::cout << "[RelativePositionControl] joint move given up " << JointMove::kGraceCycles * kSamplePeriod
            << " s after its move time, off target:";
  const Vector& off = m_joint_move.offTarget();
  const char* separator = " ";
  for (std::size_t i = 0; i < off.size(); ++i)
  {
    if (!(std::abs(off(i)) > JointMove::kTolerance))
      continue;
    std::cout << separator << "joint " << i << " (" << m_marker.joint_name(i) << ") by " << off(i) << " rad";
    separator = ", ";
  }
  std::cout << "; commanding zero" << std::endl;
}

void RelativePositionControl::writeLogs()
{
  ostra::writeLogLine(ofs1, roop_count, m_dq_ref_staged.data, kArmJoints, ostra::kKeepPrecision);
  ostra::writeLogLine(ofs2, roop_count, m_q_cur_in.data,
                      std::min<std::size_t>(kArmJoints, m_q_cur_in.data.length()));
  ostra::writeLogLine(ofs3, roop_count, m_marker_in.data, m_marker_in.data.length());
  ostra::writeLogLine(ofs4, roop_count, m_end_pose_staged.data, m_end_pose_staged.data.length());
  ostra::writeLogLine(ofs5, roop_count, PosePair{m_xyzrpy_ref, m_xyzrpy_cur}, 12);
  const Vector& q_ref = m_joint_move.samplePosition();
  const Vector& dq_ref = m_joint_move.sampleVelocity();
  ostra::writeLogLine(ofs6, roop_count, q_ref, q_ref.size());
  ostra::writeLogLine(ofs7, roop_count, dq_ref, dq_ref.size());
}

static const char* relativepositioncontrol_spec[] =
    OSTRA_COMPONENT_PROFILE("RelativePositionControl", "test");

// Registers the RelativePositionControl factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void RelativePositionControlInit(RTC::Manager* manager)
{
  coil::Properties profile(relativepositioncontrol_spec);
  // Creates no instance; the host does that by name afterwards, so registration has to come first.
  manager->registerFactory(profile, RTC::Create<RelativePositionControl>,
                           RTC::Delete<RelativePositionControl>);
}

int RelativePositionControl::cycleCount() const
{
  return roop_count;
}
