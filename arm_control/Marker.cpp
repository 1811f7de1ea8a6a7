/*
 * Computes the joint displacement that brings an arm's end link to where a marker seen by its
 * camera would sit at a wanted offset. setup binds the model, path and camera; set_cur_marker and
 * set_offset store the two marker poses; update loads the measured angles and derives the
 * reference end pose; calc_delta_q then iterates towards it. Measurement and solver share the one
 * body model, so update has to run before a step is computed or an end pose is read. The limit
 * checks only read the joints' limits from that model.
 */
#include "Marker.h"

#include <ModelLoad.h>
#include <hrpModel/JointPath.h>
#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>
#include <hrpUtil/MatrixSolvers.h>

#include <climits>
#include <cmath>
#include <iostream>

namespace
{
const double kConfidenceThreshold = 0.9;
const double kStepFactor = 0.9;
const double kPseudoInverseThreshold = 0.001;
const double kPoseTolerance = 1e-6;  // on the squared pose error [m^2 + rad^2]
const int kStepLimit = 50;
const double kVelocityMargin = 0.9;
const double kAngleBound = 3.141592;
const double kAngleShift = 6.283184;
const double kMillimetre = 1000.0;

// Truncation toward zero that stays defined for every double.
int truncatedField(double value)
{
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for NaN and for values outside the int range.
  if (std::isnan(value))
    return 0;
  if (value >= static_cast<double>(INT_MAX))
    return INT_MAX;
  if (value <= static_cast<double>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(value);
}

// Applies at most one shift, which is enough for angles within one turn of the range: 3.2 becomes
// 3.2 - 6.283184 = -3.083184. Larger values would stay out of range.
double wrappedOnce(double a)
{
  if (a > kAngleBound)
    a = a - kAngleShift;
  if (a < -kAngleBound)
    a = a + kAngleShift;
  return a;
}
}  // namespace

Marker::Marker()
  : m_base_link(nullptr),
    m_end_link(nullptr),
    m_camera(nullptr),
    m_marker_num(0),
    m_end_marker(4, 4),
    m_cur_marker(4, 4),
    m_end_ref(4, 4),
    m_offset(4, 4),
    m_camera_local(4, 4),
    m_cur_end(4, 4),
    m_ref_end(4, 4),
    m_ref_end_set(false),
    m_ready(false),
    m_trial_end(4, 4)
{
  setIdentity(m_end_marker);
  setIdentity(m_cur_marker);
  setIdentity(m_end_ref);
  setIdentity(m_offset);
  setIdentity(m_camera_local);
  setIdentity(m_cur_end);
  setIdentity(m_ref_end);
  setIdentity(m_trial_end);
}

bool Marker::setup(std::string model_path, std::string base_name, std::string end_name,
                   int camera_id)
{
  hrp::BodyPtr body(new hrp::Body());
  ModelLoad(body, model_path);
  return setup(body, base_name, end_name, camera_id);
}

bool Marker::setup(hrp::BodyPtr body, std::string base_name, std::string end_name, int camera_id)
{
  // Both flags drop before anything can fail, so an error return leaves the object not ready even
  // when an earlier setup had succeeded.
  m_ready = false;
  m_ref_end_set = false;
  m_body = body;
  m_base_link = m_body->link(base_name);
  if (m_base_link == nullptr)
  {
    std::cerr << "name error: base= " << base_name << std::endl;
    return false;
  }
  m_end_link = m_body->link(end_name);
  if (m_end_link == nullptr)
  {
    std::cerr << "name error: end= " << end_name << std::endl;
    return false;
  }
  m_joint_path = m_body->getJointPath(m_base_link, m_end_link);
  m_camera = m_body->sensor(hrp::Sensor::VISION, camera_id);
  if (m_camera == nullptr)
  {
    std::cerr << "cameraID error: ID= " << camera_id << std::endl;
    return false;
  }
  // Covers the whole body, not just the path. update writes the path joints alone, so joints off
  // the path keep this 0 in the later kinematics.
  for (int j = 0; j < m_body->numJoints(); ++j)
  {
    hrp::Link* joint = m_body->joint(j);
    if (joint != nullptr)
      joint->q = 0.0;
  }

  const std::size_t n = joint_count();
  // The scratch storage gets its size here, once the path is known, so that calc_delta_q can run
  // each cycle without resizing it. A different path needs a new setup.
  m_jacobian.resize(6, n, false);
  m_jacobian_pinv.resize(n, 6, false);
  m_q_saved.resize(n, false);
  m_step_dq.resize(n, false);
  m_ready = true;
  return true;
}

unsigned int Marker::joint_count() const
{
  return m_joint_path ? static_cast<unsigned int>(m_joint_path->numJoints()) : 0u;
}

bool Marker::set_cur_marker(Vector v)
{
  const std::size_t len = v.size();
  if (len % kRecordSize != 0)
  {
    std::cout << "[set_cur_marker] size error." << std::endl;
    return false;
  }
  m_marker_num = static_cast<unsigned int>(len / kRecordSize);
  m_markers.resize(m_marker_num);
  for (unsigned int k = 0; k < m_marker_num; ++k)
  {
    const std::size_t first = static_cast<std::size_t>(k) * kRecordSize;
    MarkerInfo& info = m_markers[k];
    // Element 4 is left out of this list because the confidence is kept as a double; truncating it
    // would turn 0.95 into 0.
    static const int kFieldElement[7] = {0, 1, 2, 3, 5, 6, 7};
    for (int f = 0; f < 7; ++f)
      info.field[f] = truncatedField(v(first + kFieldElement[f]));
    info.conf = v(first + 4);
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 3; ++c)
        info.rot(r, c) = v(first + 8 + 4 * r + c);
      // Each pose row takes four elements with the translation last. For r = 1 the rotation is in
      // elements 12 to 14 and the translation in 15, so 250 there gives 0.25 m.
      info.pos(r) = v(first + 11 + 4 * r) / kMillimetre;
    }
  }
  // With an empty list the old pose stays, but marker_conf(0) is then 0, so update does not derive
  // a new reference from it.
  if (m_marker_num > 0)
    setTransform(m_cur_marker, m_markers[0].pos, m_markers[0].rot);
  return true;
}

bool Marker::set_cur_marker(RTC::TimedDoubleSeq v)
{
  Vector values(v.data.length());
  for (std::size_t i = 0; i < values.size(); ++i)
    values(i) = v.data[static_cast<CORBA::ULong>(i)];
  return set_cur_marker(values);
}

double Marker::marker_conf(unsigned int i) const
{
  return i < m_marker_num ? m_markers[i].conf : 0.0;
}

bool Marker::set_offset(Vector v)
{
  // Besides being the result for a bad length, the identity supplies the bottom row 0 0 0 1, which
  // the 12-value branch does not write.
  setIdentity(m_offset);
  if (v.size() == 12)
  {
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 3; ++c)
        m_offset(r, c) = v(4 * r + c);
      m_offset(r, 3) = v(4 * r + 3) / kMillimetre;
    }
    return true;
  }
  if (v.size() == 6)
  {
    hrp::Matrix33 R;
    hrp::calcRotFromRpy(R, v(3), v(4), v(5));
    // No scaling here, unlike the branch above: a distance of 0.1 m is given as 0.1 in the 6-value
    // form and as 100 in the 12-value form.
    setTransform(m_offset, hrp::Vector3(v(0), v(1), v(2)), R);
    return true;
  }
  return false;
}

Marker::Pose Marker::transform_matrix(hrp::Vector3 p, hrp::Matrix33 R)
{
  Pose M(4, 4);
  setTransform(M, p, R);
  return M;
}

Marker::Pose Marker::inverse_transform_matrix(Pose M)
{
  // The transpose equals the inverse only for a true rotation, so M must be a rigid pose without
  // scale or shear.
  const hrp::Matrix33 Rt = rotationOf(M).transpose();
  return transform_matrix(-Rt * translationOf(M), Rt);
}

Marker::Vector Marker::xyzRPY(Pose M)
{
  Vector out(6);
  xyzRPY(M, out);
  return out;
}

void Marker::xyzRPY(const Pose& M, Vector& out)
{
  out.resize(6, false);
  const hrp::Vector3 rpy = hrp::rpyFromRot(rotationOf(M));
  for (int k = 0; k < 3; ++k)
  {
    out(k) = M(k, 3);
    out(3 + k) = wrappedOnce(rpy(k));
  }
}

hrp::Matrix33 Marker::get_ref_end_R()
{
  return rotationOf(m_ref_end);
}

hrp::Vector3 Marker::get_ref_end_pos()
{
  return translationOf(m_ref_end);
}

void Marker::get_end_pose(RTC::TimedDoubleSeq& out)
{
  if (!m_ready)
  {
    out.data.length(0);
    return;
  }
  // Reads the link directly rather than m_cur_end. That gives the measured pose because
  // calc_delta_q restores the model before it returns.
  poseRecord(out, 1.0, m_end_link->attitude(), m_end_link->p);
}

void Marker::get_ref_end_pose(RTC::TimedDoubleSeq& out, bool in_force)
{
  if (!m_ready)
  {
    out.data.length(0);
    return;
  }
  poseRecord(out, in_force ? 1.0 : 0.0, rotationOf(m_ref_end), translationOf(m_ref_end));
}

void Marker::poseRecord(RTC::TimedDoubleSeq& out, double flag, const hrp::Matrix33& R, const hrp::Vector3& p)
{
  out.data.length(kRecordSize);
  // The flag also lands in element 4, where a marker record carries its confidence, so a record
  // written with flag 0 reads back as confidence 0.
  const double header[8] = {0, 0, 0, flag, flag, 0, 0, 0};
  for (CORBA::ULong k = 0; k < 8; ++k)
    out.data[k] = header[k];
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      out.data[8 + 4 * r + c] = R(r, c);
    out.data[11 + 4 * r] = kMillimetre * p(r);
  }
}

Marker::Vector Marker::get_angle()
{
  Vector q;
  get_angle(q);
  return q;
}

void Marker::get_angle(Vector& q)
{
  const unsigned int n = m_ready ? joint_count() : 0u;
  q.resize(n, false);
  for (unsigned int i = 0; i < n; ++i)
    q(i) = m_joint_path->joint(static_cast<int>(i))->q;
}

void Marker::clear()
{
  setIdentity(m_offset);
  setIdentity(m_cur_marker);
  setIdentity(m_end_marker);
  setIdentity(m_cur_end);
  setIdentity(m_ref_end);
  m_ref_end_set = false;
  setIdentity(m_camera_local);
}

bool Marker::update(RTC::TimedDoubleSeq q)
{
  return update(q.data.get_buffer(), q.data.length());
}

bool Marker::update(const double* q, std::size_t len)
{
  if (!m_ready)
    return false;
  const std::size_t n = joint_count();
  const bool sized = len == n;
  if (sized)
  {
    for (std::size_t i = 0; i < n; ++i)
      m_joint_path->joint(static_cast<int>(i))->q = q[i];
  }
  else
  {
    std::cerr << "size error." << std::endl;
    std::cerr << "size is " << len << std::endl;
  }

  m_body->calcForwardKinematics(false, false);
  // The sensor's pose is relative to the link it is mounted on. It serves as T_end_camera below,
  // which holds only if the chosen camera sits on the end link.
  setTransform(m_camera_local, m_camera->localPos, m_camera->localR);
  endPoseFromModel(m_cur_end);

  // The comparison is strict, so exactly 0.9 does not count. While confidence is too low,
  // m_ref_end keeps its last value and remains the target of calc_delta_q.
  if (marker_conf(0) > kConfidenceThreshold)
  {
    namespace ublas = boost::numeric::ublas;
    // Takes the marker from the camera frame to the end-link frame, the frame in which the offset
    // is given. noalias is valid because the target is not one of the factors.
    noalias(m_end_marker) = ublas::prod(m_camera_local, m_cur_marker);
    const hrp::Matrix33 R_m = rotationOf(m_end_marker);
    const hrp::Matrix33 R_o = rotationOf(m_offset);
    // Plain difference of the translations, not m_end_marker * inverse(offset):
    // both are the identity exactly when the marker sits at the offset.
    setTransform(m_end_ref, translationOf(m_end_marker) - translationOf(m_offset),
                 R_m * R_o.transpose());
    // Needs the m_cur_end refreshed above, since the correction is relative to the present end
    // pose. A marker at 0.30 m with an offset of 0.25 m and equal rotations moves the reference
    // 0.05 m along that end-link axis.
    noalias(m_ref_end) = ublas::prod(m_cur_end, m_end_ref);
    m_ref_end_set = true;
  }
  return sized;
}

Marker::Vector Marker::calc_delta_p(Pose A, Pose B)
{
  double err[6];
  deltaP(A, B, err);
  Vector out(6);
  for (int k = 0; k < 6; ++k)
    out(k) = err[k];
  return out;
}

bool Marker::check_pose_err(Pose A, Pose B)
{
  double err[6];
  deltaP(A, B, err);
  return withinTolerance(err);
}

Marker::Vector Marker::calc_delta_q()
{
  Vector delta_q;
  calc_delta_q(delta_q);
  return delta_q;
}

void Marker::calc_delta_q(Vector& delta_q)
{
  const std::size_t n = joint_count();
  delta_q.resize(n, false);
  std::fill(delta_q.begin(), delta_q.end(), 0.0);
  if (!m_ready)
    return;

  double err[6];
  // The starting error uses m_cur_end from the last update, which matches the angles in the model
  // as long as nothing has changed them since.
  deltaP(m_ref_end, m_cur_end, err);
  if (withinTolerance(err))
    return;
  // A non-finite error would spread through the products below into the model's joint angles, so
  // the method leaves before it touches them.
  for (int k = 0; k < 6; ++k)
  {
    if (!std::isfinite(err[k]))
      return;
  }

  for (std::size_t i = 0; i < n; ++i)
    m_q_saved(i) = m_joint_path->joint(static_cast<int>(i))->q;

  bool converged = false;
  for (int step = 0; step < kStepLimit && !converged; ++step)
  {
    // The Jacobian depends on the link poses of the current trial, so each pass relies on the
    // forward kinematics run at the end of the previous one.
    m_joint_path->calcJacobian(m_jacobian);
    if (hrp::calcPseudoInverse(m_jacobian, m_jacobian_pinv, kPseudoInverseThreshold) != 0)
      std::cout << "calc pseudo inverse error." << std::endl;
    for (std::size_t i = 0; i < n; ++i)
    {
      double dq = 0.0;
      for (std::size_t k = 0; k < 6; ++k)
        dq += m_jacobian_pinv(i, k) * err[k];
      // Where the arm behaves linearly, each step leaves a tenth of the error: 0.05 m becomes
      // 0.005, then 0.0005, whose square 2.5e-7 is below the tolerance, so two steps suffice.
      m_step_dq(i) = kStepFactor * dq;
    }
    for (std::size_t i = 0; i < n; ++i)
    {
      m_joint_path->joint(static_cast<int>(i))->q += m_step_dq(i);
      // The same step goes to the model and to the sum, so the saved angles plus delta_q equal the
      // trial angles whose pose was tested.
      delta_q(i) += m_step_dq(i);
    }
    m_body->calcForwardKinematics(false, false);
    endPoseFromModel(m_trial_end);
    deltaP(m_ref_end, m_trial_end, err);
    converged = withinTolerance(err);
  }
  // A partial sum is dropped rather than returned, so the caller gets either a displacement that
  // reaches the reference or no motion. A NaN error ends here too, because it never passes the
  // tolerance test.
  if (!converged)
    std::fill(delta_q.begin(), delta_q.end(), 0.0);

  // Put the measured angles and their link poses back: the end pose output
  // read later in the cycle reports the arm, not the solver's last trial.
  for (std::size_t i = 0; i < n; ++i)
    m_joint_path->joint(static_cast<int>(i))->q = m_q_saved(i);
  m_body->calcForwardKinematics(false, false);
}

bool Marker::check_joint_limit(Vector q)
{
  return check_joint_limit(q.size() ? &q(0) : nullptr, q.size());
}

bool Marker::check_joint_limit(RTC::TimedDoubleSeq q)
{
  return check_joint_limit(q.data.get_buffer(), q.data.length());
}

bool Marker::check_joint_limit(const double* q, std::size_t len)
{
  if (!m_ready)
    return false;
  const std::size_t n = joint_count();
  if (len != n)
  {
    std::cerr << "[check_joint_limit] size error." << std::endl;
    return false;
  }
  // The loop carries on after the first failure so that each joint outside its limits gets its own
  // message.
  bool within = true;
  for (std::size_t i = 0; i < n; ++i)
  {
    const hrp::Link* joint = m_joint_path->joint(static_cast<int>(i));
    // Written so that NaN fails as well.
    if (!(q[i] >= joint->llimit && q[i] <= joint->ulimit && std::isfinite(q[i])))
    {
      std::cerr << "[check_joint_limit] angle limit over. joint = " << i << std::endl;
      within = false;
    }
  }
  return within;
}

bool Marker::find_angle_limit_violation(const Vector& q, AngleLimitViolation& found) const
{
  if (!m_ready)
    return false;
  const std::size_t n = std::min<std::size_t>(joint_count(), q.size());
  for (std::size_t i = 0; i < n; ++i)
  {
    const hrp::Link* joint = m_joint_path->joint(static_cast<int>(i));
    const bool finite = std::isfinite(q(i));
    if (finite && q(i) >= joint->llimit && q(i) <= joint->ulimit)
      continue;
    found.joint = i;
    found.name = joint->name;
    found.angle = q(i);
    found.finite = finite;
    // For a non-finite angle, plus infinity included, upper stays false and limit holds the lower
    // limit, so finite has to be tested before either is used.
    found.upper = finite && q(i) > joint->ulimit;
    found.limit = found.upper ? joint->ulimit : joint->llimit;
    return true;
  }
  return false;
}

void Marker::check_joint_velocity_limit(Vector& dq)
{
  // Runs before the ready test and over the full vector. A NaN would pass both clamps below
  // unchanged, since its comparisons are false.
  for (std::size_t i = 0; i < dq.size(); ++i)
  {
    if (std::isnan(dq(i)))
      dq(i) = 0.0;
  }
  if (!m_ready)
    return;
  const std::size_t n = std::min<std::size_t>(joint_count(), dq.size());
  for (std::size_t i = 0; i < n; ++i)
  {
    double lower = 0.0, upper = 0.0;
    // With uvlimit = 2.0 the upper bound is 1.8, so a command of 2.5 is reported and cut to 1.8.
    velocityBounds(i, lower, upper);
    if (dq(i) < lower)
    {
      std::cout << "velocity lower limit over: joint" << i << std::endl;
      std::cout << "velocity is " << dq(i) << std::endl;
      dq(i) = lower;
    }
    if (dq(i) > upper)
    {
      std::cout << "velocity upper limit over: joint" << i << std::endl;
      std::cout << "velocity is " << dq(i) << std::endl;
      dq(i) = upper;
    }
  }
}

// The clamp and joint_velocity_bounds both take their limits from here, so a change to the margin
// reaches both alike.
void Marker::velocityBounds(std::size_t i, double& lower, double& upper) const
{
  const hrp::Link* joint = m_joint_path->joint(static_cast<int>(i));
  lower = kVelocityMargin * joint->lvlimit;
  upper = kVelocityMargin * joint->uvlimit;
}

void Marker::joint_velocity_bounds(Vector& lower, Vector& upper) const
{
  const std::size_t n = m_ready ? joint_count() : 0;
  lower.resize(n, false);
  upper.resize(n, false);
  for (std::size_t i = 0; i < n; ++i)
    velocityBounds(i, lower(i), upper(i));
}

std::string Marker::joint_name(std::size_t i) const
{
  return m_ready && i < joint_count() ? m_joint_path->joint(static_cast<int>(i))->name : std::string();
}

// Writes all 16 elements, so earlier contents do not matter, but it does not resize: out must
// already be 4 x 4.
void Marker::setTransform(Pose& out, const hrp::Vector3& p, const hrp::Matrix33& R)
{
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      out(r, c) = R(r, c);
    out(r, 3) = p(r);
    out(3, r) = 0.0;
  }
  out(3, 3) = 1.0;
}

hrp::Matrix33 Marker::rotationOf(const Pose& M)
{
  hrp::Matrix33 R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      R(r, c) = M(r, c);
  return R;
}

hrp::Vector3 Marker::translationOf(const Pose& M)
{
  return hrp::Vector3(M(0, 3), M(1, 3), M(2, 3));
}

void Marker::setIdentity(Pose& M)
{
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      M(r, c) = r == c ? 1.0 : 0.0;
}

void Marker::deltaP(const Pose& A, const Pose& B, double err[6])
{
  const hrp::Matrix33 R_B = rotationOf(B);
  const hrp::Vector3 dp = translationOf(A) - translationOf(B);
  // The rotation from B to A is first found in B's own axes, then turned by R_B into the model
  // frame to match dp. If B is the identity and A is shifted 0.02 m in x and turned 0.1 rad about
  // z, err is 0.02, 0, 0, 0, 0, 0.1.
  const hrp::Vector3 w = R_B * hrp::omegaFromRot(R_B.transpose() * rotationOf(A));
  for (int k = 0; k < 3; ++k)
  {
    err[k] = dp(k);
    err[3 + k] = w(k);
  }
}

bool Marker::withinTolerance(const double err[6])
{
  // Metres and radians weigh the same in this sum: 0.0008 m together with 0.0008 rad gives 1.28e-6
  // and fails, though either alone would pass.
  double sum = 0.0;
  for (int k = 0; k < 6; ++k)
    sum += err[k] * err[k];
  return sum < kPoseTolerance;
}

// Reads the link pose left by the last forward kinematics, so that must have run after any change
// to the joint angles.
void Marker::endPoseFromModel(Pose& out) const
{
  setTransform(out, m_end_link->p, m_end_link->attitude());
}
