// Servant of the relative position control service: validates and stores the
// commands (reference pose, joint target and move time) and the mode that the
// arm controller's control cycle reads from its public fields.
//
// Every field access is made under the state lock handed in by the owner; the
// owner takes the same lock before it reads the fields, so a target is never
// seen half-rewritten. Messages go to standard output outside the lock.
#pragma once

#include "RelativePositionControlService.hh"

#include <boost/numeric/ublas/vector.hpp>

#include <mutex>

class RelativePositionControlServiceSVC_impl
  : public virtual POA_RelativePositionControlService,
    public virtual PortableServer::RefCountServantBase
{
public:
  // state_lock guards the public fields and must outlive the servant.
  explicit RelativePositionControlServiceSVC_impl(std::mutex& state_lock);
  virtual ~RelativePositionControlServiceSVC_impl();

  // Mode 1 with the last joint target, when one was set since the last start or stop.
  void moveJoints_start();
  // Mode 2 with the last reference pose, when one was set since the last start or stop.
  void RelativePositionControl_start();
  // Mode 0; both targets forgotten; m_stop_count counts it.
  void stop();
  // 12 values: a 3 x 4 row-major block [R | p], p in mm (desired marker pose
  // in the end-link frame), stored unchanged.
  CORBA::Boolean setReferencePose(const doubleseq& pose);
  // 6 joint angles in degrees, stored in rad (times 3.141592 / 180), and the
  // move time in seconds.
  CORBA::Boolean setJoints(const doubleseq& joints, CORBA::Double move_time);

  bool m_ref_pose_set;                              // a reference pose awaits a start
  bool m_joints_set;                                // a joint target awaits a start
  int m_mode;                                       // 0 stopped, 1 joint move, 2 relative position control
  boost::numeric::ublas::vector<double> m_ref_pose;      // 12 values, translation in mm
  boost::numeric::ublas::vector<double> m_joint_target;  // 6 angles [rad], model joint order
  double m_move_time;                               // joint move duration [s]
  // Stops so far. The control cycle compares it with the count it saw last,
  // so a stop ends the move in force even when a start follows before any
  // cycle runs in mode 0.
  unsigned long m_stop_count;

private:
  std::mutex& m_state_lock;
};
