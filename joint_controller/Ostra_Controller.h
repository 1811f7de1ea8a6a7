// Ostra_Controller: the RT component between the robot and the rest of the
// system. Each cycle it turns the 9-joint velocity command into angle,
// velocity and acceleration commands for the robot, republishes the measured
// angles, reports commands outside the model's joint limits, passes the image
// buffer on and writes five logs. It owns its ports, their data, the working
// vectors and a share of the robot body model.
#pragma once

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <hrpModel/Body.h>

#include "SampleChecks.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Ostra_Controller : public RTC::DataFlowComponentBase
{
 public:
  // Builds the ports (unregistered) around empty port data; the working
  // vectors and the body model stay empty until onInitialize.
  explicit Ostra_Controller(RTC::Manager* manager);
  ~Ostra_Controller() override;

  // Registers the nine ports, sizes every buffer (9 per joint vector, 307200
  // per image) and loads the robot model from
  // "<cwd>/../../model/Ostra/Ostra3_WithArm_withCamera.wrl" (<cwd>: the
  // "working_directory" property when set, which also holds "log/"). RTC_ERROR when the
  // working directory cannot be read, the model does not load or the model has
  // more joints than the joint vectors hold.
  RTC::ReturnCode_t onInitialize() override;
  // Commands the robot to hold the angles read from q_cur_in with zero velocity
  // and acceleration, truncates the five logs and restarts the start-up hold.
  // A q_cur_in sample shorter than 9 raises the sequence's index error.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  // Zeroes the joint vectors, marks the image input empty and closes the logs;
  // writes no port, so the robot keeps the last command it received.
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  // One 0.001 s command step: ten hold steps after each activation, then the
  // measured angles advanced by one cycle of the commanded velocity. An error
  // while the commands are computed, or a command that is not finite, rolls
  // them back to the previous step and marks the image -1; the ports are
  // written either way. A q_cur_in or
  // dq_ref_in sample shorter than 9 also stops its log line and the step
  // raises the index error.
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 protected:
  // Port data, element i belonging to model joint i (rad, rad/s, rad/s^2; the
  // gripper joint in its model unit); images hold one 32-bit value per pixel.
  RTC::TimedDoubleSeq m_q_ref_in;
  RTC::TimedDoubleSeq m_dq_ref_in;
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::TimedLongSeq m_image_in;
  RTC::TimedDoubleSeq m_q_ref_out;
  RTC::TimedDoubleSeq m_dq_ref_out;
  RTC::TimedDoubleSeq m_ddq_ref_out;
  RTC::TimedDoubleSeq m_q_cur_out;
  RTC::TimedLongSeq m_image_out;
  // m_image_out holds the pixels of m_image_in: the step's copy would change
  // nothing (1.2 MB a step while no new image comes).
  bool m_image_passed = false;

  RTC::InPort<RTC::TimedDoubleSeq> m_q_ref_inIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_ref_inIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::InPort<RTC::TimedLongSeq> m_image_inIn;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_ref_outOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_ref_outOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_ddq_ref_outOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_cur_outOut;
  RTC::OutPort<RTC::TimedLongSeq> m_image_outOut;

  // Working joint vectors, 9 elements each from onInitialize on.
  std::vector<double> m_q_cur;      // measured angles used by the current step
  std::vector<double> m_q_ref;      // commanded angles
  std::vector<double> m_dq_ref;     // commanded velocities
  std::vector<double> m_q_cur_old;  // measured angles of the last completed step
  std::vector<double> m_q_ref_old;  // commanded angles of the last completed step
  std::vector<double> m_q_init;     // angles captured by the first step after activation
  double m_hold_time;               // start-up hold timer, s
  hrp::BodyPtr m_robot;             // shared with the model loader
  std::string m_log_folder;         // "<working directory>/log/"

  // The last finite sample of each joint input. A sample with a NaN or
  // infinite element is replaced by it as soon as it is read, so nothing
  // computed or logged ever sees it; one line per run of such samples.
  ostra::LastAcceptedSample m_q_ref_in_finite;
  ostra::LastAcceptedSample m_dq_ref_in_finite;
  ostra::LastAcceptedSample m_q_cur_in_finite;
  ostra::SampleRunReport m_q_ref_in_report;
  ostra::SampleRunReport m_dq_ref_in_report;
  ostra::SampleRunReport m_q_cur_in_report;

  // Steps since activation and the lost ones among them, in the profile as
  // counts.steps, counts.stale_state_steps (normal steps whose measured angles
  // were not new: the angle command is built on angles a step old) and
  // counts.stale_command_steps (normal steps without a new velocity command);
  // written by the step, read on request threads.
  std::atomic<uint64_t> m_steps{0};
  std::atomic<uint64_t> m_stale_state_steps{0};
  std::atomic<uint64_t> m_stale_command_steps{0};
  bool m_measured_new = false;  // this step read a new q_cur_in sample

 private:
  // Joint port data and working vectors back to 9 zeros, the image input to
  // 307200 times -1 (the inactive state).
  void clearInputsAndCommands();
  // Applies `last_finite` to `sample` just read from `port` and reports the
  // first rejected sample of a run on standard error.
  void admitRead(RTC::TimedDoubleSeq& sample, ostra::LastAcceptedSample& last_finite, ostra::SampleRunReport& report,
                 const char* port);
  // Reads q_ref_in and image_in when they have new data. A q_ref_in sample
  // shorter than 9 is padded with NaN, so its log line shows what arrived and
  // the missing elements stand out; a short image sample is left to the
  // checked copy of the step.
  void readPassThroughInputs();
  // The start-up hold and the normal step: m_q_ref, m_dq_ref (and m_q_cur in
  // normal steps) from the inputs; may raise the sequences' index error.
  void computeCommands();
  // One line per violated limit on standard output, strict comparisons, so a
  // command equal to its limit or NaN is never reported.
  void reportLimitViolations() const;
  // True when every element of m_q_ref and m_dq_ref is finite (a finite
  // velocity near the largest double can still overflow the angle command).
  bool commandsFinite() const;
  void writeCommandOutputs();
  // "an error occured", the command state back to the last completed step and
  // the image marked missing.
  void recoverStep();
};

// Registers the Ostra_Controller factory with the manager.
extern "C" void Ostra_ControllerInit(RTC::Manager* manager);
