// Rotation conversions of the model library.
#include <hrpUtil/Eigen3d.h>

#include <algorithm>
#include <cmath>

namespace hrp {

void calcRotFromRpy(Matrix33& out_R, double r, double p, double y)
{
    const double cr = std::cos(r), sr = std::sin(r);
    const double cp = std::cos(p), sp = std::sin(p);
    const double cy = std::cos(y), sy = std::sin(y);
    out_R(0, 0) = cp * cy;
    out_R(0, 1) = sr * sp * cy - cr * sy;
    out_R(0, 2) = cr * sp * cy + sr * sy;
    out_R(1, 0) = cp * sy;
    out_R(1, 1) = sr * sp * sy + cr * cy;
    out_R(1, 2) = cr * sp * sy - sr * cy;
    out_R(2, 0) = -sp;
    out_R(2, 1) = sr * cp;
    out_R(2, 2) = cr * cp;
}

Matrix33 rotFromRpy(double r, double p, double y)
{
    Matrix33 R;
    calcRotFromRpy(R, r, p, y);
    return R;
}

// Two branches, kept as they are because logged angles depend on which of the
// two equivalent (roll, pitch, yaw) triples comes out. The first branch is
// taken whenever m20 dominates the first column (pitch beyond about 45 deg at
// yaw 0), the second otherwise.
Vector3 rpyFromRot(const Matrix33& m)
{
    double roll, pitch, yaw;
    if (std::fabs(m(0, 0)) < std::fabs(m(2, 0)) && std::fabs(m(1, 0)) < std::fabs(m(2, 0))) {
        const double sp = std::min(1.0, std::max(-1.0, -m(2, 0)));
        pitch = std::asin(sp);
        roll = std::atan2(sp * m(0, 1) + m(1, 2), sp * m(0, 2) - m(1, 1));
        if (m(0, 0) > 0.0) {
            roll = (roll < 0.0) ? roll + M_PI : roll - M_PI;
        }
        const double sr = std::sin(roll), cr = std::cos(roll);
        if (sp > 0.0) {
            yaw = std::atan2(sr * m(1, 1) + cr * m(1, 2), sr * m(0, 1) + cr * m(0, 2));
        } else {
            yaw = std::atan2(-sr * m(1, 1) - cr * m(1, 2), -sr * m(0, 1) - cr * m(0, 2));
        }
    } else {
        yaw = std::atan2(m(1, 0), m(0, 0));
        const double sa = std::sin(yaw), ca = std::cos(yaw);
        pitch = std::atan2(-m(2, 0), ca * m(0, 0) + sa * m(1, 0));
        roll = std::atan2(sa * m(0, 2) - ca * m(1, 2), -sa * m(0, 1) + ca * m(1, 1));
    }
    return Vector3(roll, pitch, yaw);
}

// The antisymmetric part of R is sin(theta) [k]x, the symmetric part
// cos(theta) I + (1 - cos(theta)) k k^T. The angle comes from both through
// atan2, which is accurate over the whole range. The axis comes from the
// antisymmetric part except close to pi, where sin(theta) vanishes; there it
// is read from the symmetric part and signed by the antisymmetric part.
Vector3 omegaFromRot(const Matrix33& r)
{
    const Vector3 anti(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));  // 2 sin(theta) k
    const double c = std::min(1.0, std::max(-1.0, 0.5 * (r.trace() - 1.0)));
    const double s = 0.5 * anti.norm();
    const double theta = std::atan2(s, c);

    static const double nearPiCos = -0.99;  // beyond about 171.9 deg
    if (c > nearPiCos) {
        if (s == 0.0) {
            return Vector3::Zero();
        }
        return anti * (0.5 * theta / s);
    }

    const Matrix33 kkT = (0.5 * (r + r.transpose()) - c * Matrix33::Identity()) / (1.0 - c);
    int i;
    kkT.diagonal().maxCoeff(&i);
    Vector3 axis = kkT.col(i) / std::sqrt(std::max(kkT(i, i), 1.0e-300));
    axis.normalize();
    if (axis.dot(anti) < 0.0) {
        axis = -axis;
    }
    return theta * axis;
}

// c I + s [a]x + (1 - c) a a^T with a as given, so a unit axis gives a rotation.
Matrix33 rodrigues(const Vector3& axis, double q)
{
    const double cth = std::cos(q), sth = std::sin(q), vth = 1.0 - cth;
    const double ax = axis(0), ay = axis(1), az = axis(2);
    const double axx = ax * ax * vth, ayy = ay * ay * vth, azz = az * az * vth;
    const double axy = ax * ay * vth, ayz = ay * az * vth, azx = az * ax * vth;
    const double sx = sth * ax, sy = sth * ay, sz = sth * az;
    Matrix33 R;
    R << axx + cth, axy - sz, azx + sy,
         axy + sz, ayy + cth, ayz - sx,
         azx - sy, ayz + sx, azz + cth;
    return R;
}

Matrix33 hat(const Vector3& v)
{
    Matrix33 m;
    m << 0.0, -v(2), v(1),
         v(2), 0.0, -v(0),
         -v(1), v(0), 0.0;
    return m;
}

} // namespace hrp
