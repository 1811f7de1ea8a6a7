/*
 * Turns a robot description into a MuJoCo model and advances it under position servos. create
 * writes the model as XML, loads it from memory and maps joint ids to engine addresses; the
 * constructor then takes ownership of the engine model and allocates its state. Commands only
 * store targets, which step turns into actuator controls. Both setPosture and step end in
 * readState, which refreshes the angles, velocities and efforts handed to callers.
 */
#include "ArmPhysics.h"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace standins
{
std::unique_ptr<ArmPhysics> ArmPhysics::create(const hrp::ModelDescription& model,
                                               const std::vector<model_export::JointServo>& servos, double timestep_s,
                                               std::string* error)
{
  std::ostringstream mjcf;
  if (!model_export::writeMjcf(model, servos, timestep_s, mjcf, error))
    return nullptr;
  const std::string text = mjcf.str();
  // The engine reads the model from a file of its virtual file system.
  std::unique_ptr<mjVFS> vfs(new mjVFS);
  mj_defaultVFS(vfs.get());
  const char* kFile = "arm.xml";
  mj_makeEmptyFileVFS(vfs.get(), kFile, static_cast<int>(text.size()));
  std::memcpy(vfs->filedata[mj_findFileVFS(vfs.get(), kFile)], text.data(), text.size());
  char load_error[1000] = "";
  mjModel* m = mj_loadXML(kFile, vfs.get(), load_error, sizeof load_error);
  // The loaded model keeps no reference to the XML, so the file system is released on success and
  // failure alike.
  mj_deleteVFS(vfs.get());
  if (m == nullptr)
  {
    if (error)
      *error = std::string("MuJoCo refused the model: ") + load_error;
    return nullptr;
  }

  // The table spans the highest id, not the number of joints: ids 0, 1 and 4 give five entries,
  // and entries 2 and 3 keep -1 and are skipped later.
  int joint_count = 0;
  for (const hrp::LinkDescription& link : model.links)
    joint_count = std::max(joint_count, link.jointId + 1);
  std::vector<Joint> joints(static_cast<std::size_t>(joint_count));
  for (const hrp::LinkDescription& link : model.links)
  {
    if (link.jointId < 0)
      continue;
    const int j = mj_name2id(m, mjOBJ_JOINT, link.name.c_str());
    // Hinges and slides have exactly one position and one velocity, which the single addresses
    // below rely on.
    if (j < 0 || (m->jnt_type[j] != mjJNT_HINGE && m->jnt_type[j] != mjJNT_SLIDE))
      continue;
    Joint& joint = joints[static_cast<std::size_t>(link.jointId)];
    joint.qpos = m->jnt_qposadr[j];
    joint.dof = m->jnt_dofadr[j];
    joint.actuator = mj_name2id(m, mjOBJ_ACTUATOR, link.name.c_str());
    if (joint.actuator >= 0)
    {
      joint.kp = m->actuator_gainprm[joint.actuator * mjNGAIN];
      // A position servo stores its damping negated in the third bias parameter, hence the sign.
      joint.kd = -m->actuator_biasprm[joint.actuator * mjNBIAS + 2];
    }
  }
  return std::unique_ptr<ArmPhysics>(new ArmPhysics(m, std::move(joints)));
}

ArmPhysics::ArmPhysics(mjModel* model, std::vector<Joint> joints)
    : m_model(model),
      m_data(mj_makeData(model)),
      m_joints(std::move(joints)),
      m_q_ref(m_joints.size(), 0.0),
      m_dq_ref(m_joints.size(), 0.0),
      m_q(m_joints.size(), 0.0),
      m_dq(m_joints.size(), 0.0),
      m_effort(m_joints.size(), 0.0)
{
  setPosture(m_q);
}

ArmPhysics::~ArmPhysics()
{
  mj_deleteData(m_data);
  mj_deleteModel(m_model);
}

double ArmPhysics::timestep_s() const
{
  return m_model->opt.timestep;
}

double ArmPhysics::time_s() const
{
  return m_data->time;
}

int ArmPhysics::contacts() const
{
  return m_data->ncon;
}

bool ArmPhysics::setPosture(const std::vector<double>& q)
{
  // Checking comes before the reset, so a refused posture leaves the simulation running as it was.
  if (!take(q, q.size(), m_q_ref))
    return false;
  mj_resetData(m_model, m_data);
  for (std::size_t i = 0; i < m_joints.size(); ++i)
  {
    const Joint& joint = m_joints[i];
    if (joint.qpos < 0)
      continue;
    const int j = m_model->dof_jntid[joint.dof];
    double value = q[i];
    if (m_model->jnt_limited[j])
      value = std::clamp(value, m_model->jnt_range[2 * j], m_model->jnt_range[2 * j + 1]);
    m_data->qpos[joint.qpos] = value;
    // The target gets the clamped value too; otherwise a request of 2.0 against a limit of 1.5
    // would leave the servo pushing into the stop.
    m_q_ref[i] = value;
  }
  std::fill(m_dq_ref.begin(), m_dq_ref.end(), 0.0);
  mj_forward(m_model, m_data);
  readState();
  return true;
}

void ArmPhysics::step()
{
  // Positions and velocities first: they give the gravity and velocity
  // forces (qfrc_bias) that the servos compensate.
  mj_step1(m_model, m_data);
  // Solves the servo's force law for its control. With kp 100, kd 10, targets 0.5 and 0.2 and bias
  // 3, ctrl is 0.5 + (2 + 3) / 100 = 0.55, so the force is 55 - 100 q - 10 dq, which equals 100
  // (0.5 - q) + 10 (0.2 - dq) + 3.
  for (std::size_t i = 0; i < m_joints.size(); ++i)
  {
    const Joint& joint = m_joints[i];
    if (joint.actuator < 0)
      continue;
    // The actuator's force is kp ctrl - kp q - kd dq, clamped to its range.
    m_data->ctrl[joint.actuator] =
        m_q_ref[i] + (joint.kd * m_dq_ref[i] + m_data->qfrc_bias[joint.dof]) / joint.kp;
  }
  // The second half computes the forces from the controls just written and integrates, so it must
  // follow the loop.
  mj_step2(m_model, m_data);
  readState();
}

void ArmPhysics::readState()
{
  for (std::size_t i = 0; i < m_joints.size(); ++i)
  {
    const Joint& joint = m_joints[i];
    if (joint.qpos < 0)
      continue;
    m_q[i] = m_data->qpos[joint.qpos];
    m_dq[i] = m_data->qvel[joint.dof];
    m_effort[i] = joint.actuator >= 0 ? m_data->actuator_force[joint.actuator] : 0.0;
  }
}
}  // namespace standins
