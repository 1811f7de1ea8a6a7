// Marker geometry and servo step of the relative position control. A Marker
// holds the robot body model with the joint path from the arm's base link to
// its end link and the camera on the end link, the latest marker list seen by
// the camera, and the desired marker pose relative to the end link (offset);
// from these it derives the current end pose and the reference end pose at
// which the marker would appear at the offset, and the joint displacement
// between the two.
//
// Poses are 4 x 4 homogeneous transforms in a uBLAS column-major matrix, rows
// 0-2 = [R | p] with p in metres. T_a_b is frame b in frame a; "model" is the
// frame in which the body model reports link poses. Joint vectors are in path
// order, base to end, angles in rad.
//
// Contract when setup has not succeeded (no model, link, path or camera):
// ready() is false and no operation touches the missing objects: update and
// check_joint_limit return false without a message, get_angle returns an
// empty vector, calc_delta_q returns a vector of n zeros (n = 0 without a
// path), check_joint_velocity_limit clamps nothing (it still zeroes NaN),
// get_end_pose yields an empty sequence. The pure pose operations work always.
//
// Non-finite input: a NaN or infinite joint angle fails check_joint_limit like
// one outside its limits; a NaN velocity is set to 0 by
// check_joint_velocity_limit; calc_delta_q returns zeros at once when the pose
// error is not finite. Integer marker fields that are NaN become 0 and values
// beyond the int range saturate. Calls must not overlap (no locks inside).
#pragma once

#include <hrpModel/Body.h>
#include <hrpUtil/Eigen3d.h>
#include <hrpUtil/uBlasCommonTypes.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <string>
#include <vector>

// One marker record of the marker input: 20 doubles, elements 0-3 and 5-7
// integer fields (truncated toward zero), element 4 the confidence, elements
// 8-19 the marker pose in the camera frame as a 3 x 4 row-major block with
// the translation in millimetres.
struct MarkerInfo
{
  int field[7];        // record elements 0, 1, 2, 3, 5, 6, 7
  double conf;         // recognition confidence
  hrp::Vector3 pos;    // p_camera_marker [m]
  hrp::Matrix33 rot;   // R_camera_marker
};

// A joint angle outside its joint's angle limits [rad].
struct AngleLimitViolation
{
  std::size_t joint = 0;  // index in path order
  std::string name;       // the joint's name in the model
  double angle = 0.0;
  bool finite = true;     // false: the angle is NaN or infinite
  bool upper = false;     // beyond the upper limit, else below the lower one
  double limit = 0.0;     // the limit passed (when finite)
};

class Marker
{
public:
  typedef hrp::dmatrix Pose;
  typedef hrp::dvector Vector;

  // Length of one marker record and of the end pose record.
  static const unsigned int kRecordSize = 20;

  // No model; identity poses and offset; empty marker list.
  Marker();

  // Loads the model at model_path through the model loader into a new body,
  // then continues as setup(body, ...). A failed load shows as the base-link
  // error. Messages on standard error: "name error: base= <name>",
  // "name error: end= <name>", "cameraID error: ID= <id>"; the steps before an
  // error stay done. On success every joint angle of the model is 0.
  bool setup(std::string model_path, std::string base_name, std::string end_name, int camera_id);
  // The same on a body already built (held from now on).
  bool setup(hrp::BodyPtr body, std::string base_name, std::string end_name, int camera_id);
  // Whether the last setup succeeded.
  bool ready() const { return m_ready; }
  // Number of joints n of the joint path (0 without a path).
  unsigned int joint_count() const;

  // Replaces the marker list by v.size() / 20 records and takes record 0's
  // pose as T_camera_marker. A length that is not a multiple of 20:
  // "[set_cur_marker] size error." on standard output, false, nothing changed.
  // An empty input empties the list and keeps the previous marker pose.
  bool set_cur_marker(Vector v);
  bool set_cur_marker(RTC::TimedDoubleSeq v);
  // Confidence of record i; 0 without a list or for i past its end.
  double marker_conf(unsigned int i) const;

  // Desired marker pose in the end-link frame. 12 values: a 3 x 4 row-major
  // block, translation in mm. 6 values: x, y, z [m], roll, pitch, yaw [rad].
  // Any other length: false and the identity offset (an earlier one is lost).
  bool set_offset(Vector v);

  // The pose [R | p; 0 0 0 1].
  Pose transform_matrix(hrp::Vector3 p, hrp::Matrix33 R);
  // The pose [R^T | -R^T p; 0 0 0 1] of M = [R | p].
  Pose inverse_transform_matrix(Pose M);
  // x, y, z [m] of M and roll, pitch, yaw [rad] of its rotation, each angle
  // shifted once by 6.283184 when beyond +-3.141592.
  Vector xyzRPY(Pose M);
  // The same into out (resized to 6; no allocation when already 6).
  void xyzRPY(const Pose& M, Vector& out);
  // Rotation and translation [m] of the reference end pose T_model_refend.
  hrp::Matrix33 get_ref_end_R();
  hrp::Vector3 get_ref_end_pos();
  // The end link's pose in the model frame as one 20-value record: 0, 0, 0, 1,
  // 1, 0, 0, 0, then [R(0,0) R(0,1) R(0,2) 1000 p(0), ...]. The time stamp is
  // not touched.
  void get_end_pose(RTC::TimedDoubleSeq& out);
  // The reference end pose T_model_refend as a record in the same layout, but
  // with values 3 and 4 both 0 instead of 1 unless `in_force` (the servo aims
  // at it). Empty before a successful setup. The time stamp is not touched.
  void get_ref_end_pose(RTC::TimedDoubleSeq& out, bool in_force);
  // Whether update has computed the reference end pose from a confident marker
  // since the last setup or clear (before that it is the identity).
  bool has_ref_end() const { return m_ref_end_set; }
  // Angles of the path joints as the model holds them [rad], path order.
  Vector get_angle();
  // The same into q (resized to n, or to 0 before a successful setup).
  void get_angle(Vector& q);
  // Current end pose T_model_end and reference end pose T_model_refend.
  const Pose& cur_end() const { return m_cur_end; }
  const Pose& ref_end() const { return m_ref_end; }
  // T_camera_marker of the latest marker input, the offset, and the marker list.
  const Pose& cur_marker() const { return m_cur_marker; }
  const Pose& offset() const { return m_offset; }
  const std::vector<MarkerInfo>& markers() const { return m_markers; }
  // Offset, marker and end poses, and T_end_camera back to the identity. The
  // model, the path, the camera, the marker list and T_end_ref stay.
  void clear();

  // Sets the path joints to q, runs forward kinematics and recomputes
  // T_end_camera, T_model_end and, while marker_conf(0) > 0.9, the reference
  // end pose. A length other than n: "size error." and "size is <len>" on
  // standard error, false, the poses recomputed from the unchanged angles.
  bool update(RTC::TimedDoubleSeq q);
  // The same on len angles at q, without copying.
  bool update(const double* q, std::size_t len);

  // Pose error from B to A in the model frame: [p_A - p_B; R_B omega(R_B^T R_A)]
  // [m, rad].
  Vector calc_delta_p(Pose A, Pose B);
  // True when the squared norm of calc_delta_p(A, B) is below 1e-6.
  bool check_pose_err(Pose A, Pose B);
  // Servo step: damped Newton iterations (0.9 of each pseudo-inverse step, at
  // most 50) from the current towards the reference end pose. Returns the sum
  // of the applied steps, or n zeros when already within tolerance or when
  // the 50th step still misses it. The model's angles and link poses are put
  // back as they were before the iteration.
  Vector calc_delta_q();
  // The same into delta_q (resized to n; no allocation when already n).
  void calc_delta_q(Vector& delta_q);

  // True when q holds n angles, each finite and within [llimit, ulimit] of
  // its joint. Messages on standard error: "[check_joint_limit] size error."
  // or one "[check_joint_limit] angle limit over. joint = <i>" per joint.
  bool check_joint_limit(Vector q);
  bool check_joint_limit(RTC::TimedDoubleSeq q);
  bool check_joint_limit(const double* q, std::size_t len);
  // The first path joint i (i < min(n, q.size())) whose angle q[i] is not
  // finite or lies outside [llimit, ulimit], without a message; false when
  // there is none or before a successful setup.
  bool find_angle_limit_violation(const Vector& q, AngleLimitViolation& found) const;
  // Clamps dq[i] to [0.9 lvlimit, 0.9 uvlimit] of joint i for i < min(n,
  // dq.size()), printing "velocity lower/upper limit over: joint<i>" and
  // "velocity is <value>" on standard output; NaN elements become 0.
  void check_joint_velocity_limit(Vector& dq);
  // The bounds that check_joint_velocity_limit clamps to, 0.9 lvlimit and 0.9
  // uvlimit of each path joint [rad/s]; empty before a successful setup.
  void joint_velocity_bounds(Vector& lower, Vector& upper) const;
  // The model's name of path joint i; "" past the path or before setup.
  std::string joint_name(std::size_t i) const;

private:
  // Pose helpers on preallocated matrices.
  static void setTransform(Pose& out, const hrp::Vector3& p, const hrp::Matrix33& R);
  static hrp::Matrix33 rotationOf(const Pose& M);
  static hrp::Vector3 translationOf(const Pose& M);
  static void setIdentity(Pose& M);
  // calc_delta_p into err[0..5] without allocating.
  static void deltaP(const Pose& A, const Pose& B, double err[6]);
  static bool withinTolerance(const double err[6]);
  // 0.9 lvlimit and 0.9 uvlimit of path joint i (a successful setup, i < n).
  void velocityBounds(std::size_t i, double& lower, double& upper) const;
  // T_model_end from the model's current link poses.
  void endPoseFromModel(Pose& out) const;
  // One 20-value pose record: 0, 0, 0, f, f, 0, 0, 0 and [R | 1000 p] row by row.
  static void poseRecord(RTC::TimedDoubleSeq& out, double flag, const hrp::Matrix33& R, const hrp::Vector3& p);

  hrp::BodyPtr m_body;
  hrp::Link* m_base_link;
  hrp::Link* m_end_link;
  hrp::JointPathPtr m_joint_path;
  hrp::Sensor* m_camera;
  unsigned int m_marker_num;
  std::vector<MarkerInfo> m_markers;
  Pose m_end_marker;    // T_end_marker
  Pose m_cur_marker;    // T_camera_marker
  Pose m_end_ref;       // T_end_refend
  Pose m_offset;        // desired T_end_marker
  Pose m_camera_local;  // T_end_camera
  Pose m_cur_end;       // T_model_end
  Pose m_ref_end;       // T_model_refend
  bool m_ref_end_set;   // m_ref_end computed since the last setup or clear

  bool m_ready;
  // Scratch of update and calc_delta_q, sized at setup.
  Pose m_trial_end;     // T_model_end during the iteration
  hrp::dmatrix m_jacobian;          // 6 x n
  hrp::dmatrix m_jacobian_pinv;     // n x 6
  Vector m_q_saved;                 // angles before the iteration
  Vector m_step_dq;                 // one Newton step, n
};
