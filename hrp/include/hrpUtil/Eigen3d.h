// Fixed-size 3-vectors and 3 x 3 rotation matrices of the model library, and
// the conversions between rotation matrices, roll-pitch-yaw angles and
// rotation vectors. Angles are in radians.
#ifndef HRPUTIL_EIGEN3D_H_INCLUDED
#define HRPUTIL_EIGEN3D_H_INCLUDED

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace hrp {

typedef Eigen::Vector3d Vector3;
typedef Eigen::Matrix3d Matrix33;

/// out_R = Rz(y) * Ry(p) * Rx(r): roll r about x, then pitch p about y, then
/// yaw y about z, all about the fixed axes.
void calcRotFromRpy(Matrix33& out_R, double r, double p, double y);

/// The same rotation as calcRotFromRpy, returned by value.
Matrix33 rotFromRpy(double r, double p, double y);

/// (roll, pitch, yaw) of a rotation matrix in the calcRotFromRpy convention.
/// Pitch lies in [-pi/2, pi/2], roll and yaw in [-pi, pi]. Precondition: m is
/// a rotation matrix. Which of the two equivalent answers is returned follows
/// a fixed branch rule (see Eigen3d.cpp), callers may rely on it.
Vector3 rpyFromRot(const Matrix33& m);

/// Rotation vector (unit axis times angle in [0, pi]) of a rotation matrix,
/// in the frame the matrix is expressed in. The angle comes from atan2 of the
/// antisymmetric and the symmetric part, so the result stays non-zero down to
/// about 1e-15 rad and is exactly zero only when the antisymmetric part is;
/// near pi the axis comes from the symmetric part, its sign from the
/// antisymmetric part. Precondition: r is a rotation matrix.
Vector3 omegaFromRot(const Matrix33& r);

/// Rotation by q rad about axis, with the axis used exactly as given (no
/// normalisation: a non-unit axis gives a non-orthogonal matrix).
Matrix33 rodrigues(const Vector3& axis, double q);

/// Skew-symmetric matrix with hat(v) * x == v.cross(x).
Matrix33 hat(const Vector3& v);

} // namespace hrp

#endif
