// The robot in the MuJoCo physics engine: the model's links as rigid bodies
// (masses, inertias, joint axes and limits, collision shapes), gravity, and a
// position servo on every joint. It owns the engine's model and state; one
// thread at a time may call it. Joint vectors are indexed by joint id, in
// the model's units (rad, m).
#pragma once

#include "ModelExport.h"

#include <hrpVrml/ModelDescription.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct mjModel_;
struct mjData_;

namespace standins
{
class ArmPhysics
{
 public:
  // The model as MJCF (model_export::writeMjcf) with these servos (one per
  // joint id) and time step. Null, with *error set to one line, when the
  // model cannot be written or the engine refuses it.
  static std::unique_ptr<ArmPhysics> create(const hrp::ModelDescription& model,
                                            const std::vector<model_export::JointServo>& servos, double timestep_s,
                                            std::string* error);
  ~ArmPhysics();
  ArmPhysics(const ArmPhysics&) = delete;
  ArmPhysics& operator=(const ArmPhysics&) = delete;

  std::size_t jointCount() const { return m_joints.size(); }
  double timestep_s() const;
  double time_s() const;

  // Puts the joints at q (jointCount() values; each into its joint's range),
  // at rest, and commands them to stay there. False, nothing changed, for
  // another length or a value that is not finite.
  bool setPosture(const std::vector<double>& q);

  // Servo targets: angles and velocities per joint id. Each is refused whole
  // (false, the previous targets stay) for another length or a value that is
  // not finite.
  template <class Values>
  bool commandAngles(const Values& q_ref, std::size_t length)
  {
    return take(q_ref, length, m_q_ref);
  }
  template <class Values>
  bool commandVelocities(const Values& dq_ref, std::size_t length)
  {
    return take(dq_ref, length, m_dq_ref);
  }

  // One time step: each servo's torque kp (q_ref - q) + kd (dq_ref - dq)
  // plus the engine's gravity and velocity forces on its joint (the servo
  // compensates them, as a robot's drive does), clamped to its effort limit;
  // then the engine's step (contacts and joint limits included). Allocates
  // nothing.
  void step();

  // After the last step: joint angles, velocities and servo torques (forces
  // for slide joints) by joint id, and the number of contacts.
  const std::vector<double>& angles() const { return m_q; }
  const std::vector<double>& velocities() const { return m_dq; }
  const std::vector<double>& efforts() const { return m_effort; }
  int contacts() const;

 private:
  struct Joint
  {
    int qpos = -1;      // address in the engine's state; -1: no joint of the tree has this id
    int dof = -1;
    int actuator = -1;  // -1: not driven
    double kp = 0.0, kd = 0.0;
  };

  ArmPhysics(mjModel_* model, std::vector<Joint> joints);
  template <class Values>
  bool take(const Values& values, std::size_t length, std::vector<double>& target)
  {
    if (length != target.size())
      return false;
    for (std::size_t i = 0; i < length; ++i)
      if (!std::isfinite(static_cast<double>(values[i])))
        return false;
    for (std::size_t i = 0; i < length; ++i)
      target[i] = values[i];
    return true;
  }
  void readState();

  mjModel_* m_model;
  mjData_* m_data;
  std::vector<Joint> m_joints;
  std::vector<double> m_q_ref, m_dq_ref, m_q, m_dq, m_effort;
};
}  // namespace standins
