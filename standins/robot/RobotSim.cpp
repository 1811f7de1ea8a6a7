#include "RobotSim.h"

#include "StandinConfig.h"

#include <hrpModel/VrmlBodyLoader.h>
#include <rtm/Manager.h>

#include <cfloat>
#include <iostream>
#include <string>
#include <vector>

RobotSim::RobotSim(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_ref_inIn("q_ref_in", m_q_ref_in),
      m_dq_ref_inIn("dq_ref_in", m_dq_ref_in),
      m_ddq_ref_inIn("ddq_ref_in", m_ddq_ref_in),
      m_q_cur_outOut("q_cur_out", m_q_cur_out)
{
}

RTC::ReturnCode_t RobotSim::onInitialize()
{
  addInPort("q_ref_in", m_q_ref_inIn);
  addInPort("dq_ref_in", m_dq_ref_inIn);
  addInPort("ddq_ref_in", m_ddq_ref_inIn);
  addOutPort("q_cur_out", m_q_cur_outOut);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const std::string path = standins::modelPath(config, "robot.model");
  hrp::BodyPtr body(new hrp::Body);
  std::string error;
  if (path.empty() || !hrp::loadBodyFromVrmlFile(body, path, &error))
  {
    std::cerr << "RobotSim: cannot load the robot model: " << (path.empty() ? "no working directory" : error)
              << std::endl;
    return RTC::RTC_ERROR;
  }

  std::vector<standins::IdealServo::Limits> limits;
  for (int i = 0; i < body->numJoints(); ++i)
  {
    const hrp::Link* joint = body->joint(i);
    limits.push_back(joint ? standins::IdealServo::Limits{joint->llimit, joint->ulimit}
                           : standins::IdealServo::Limits{-DBL_MAX, DBL_MAX});
  }
  m_servo.reset(new standins::IdealServo(limits));

  std::vector<double> posture(limits.size(), 0.0);
  const std::string& text = config.getProperty("robot.initial_posture");
  if (!text.empty() && !standins::parseNumbers(text, posture.size(), posture))
  {
    std::cerr << "RobotSim: robot.initial_posture needs " << posture.size()
              << " comma-separated numbers, got \"" << text << "\"" << std::endl;
    return RTC::RTC_ERROR;
  }
  m_servo->command(posture, posture.size());

  m_q_cur_out.data.length(static_cast<CORBA::ULong>(m_servo->size()));
  std::cout << "RobotSim: " << m_servo->size() << " joints from " << path << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RobotSim::onActivated(RTC::UniqueId)
{
  publish();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t RobotSim::onExecute(RTC::UniqueId)
{
  // Every waiting command is taken so the servo follows the newest one.
  while (m_q_ref_inIn.isNew())
  {
    m_q_ref_inIn.read();
    if (!m_servo->command(m_q_ref_in.data, m_q_ref_in.data.length()))
      ++m_refused;
  }
  while (m_dq_ref_inIn.isNew())
    m_dq_ref_inIn.read();
  while (m_ddq_ref_inIn.isNew())
    m_ddq_ref_inIn.read();
  publish();
  reportRefusals();
  return RTC::RTC_OK;
}

void RobotSim::publish()
{
  const std::vector<double>& q = m_servo->angles();
  for (CORBA::ULong i = 0; i < q.size(); ++i)
    m_q_cur_out.data[i] = q[i];
  m_q_cur_outOut.write();
}

void RobotSim::reportRefusals()
{
  if (m_refused == 0)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last_report < std::chrono::seconds(1))
    return;
  std::cerr << "RobotSim: refused " << m_refused << " joint angle commands (not " << m_servo->size()
            << " finite values)" << std::endl;
  m_refused = 0;
  m_last_report = now;
}
