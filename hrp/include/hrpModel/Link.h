// One rigid link of a body model together with the joint that connects it to
// its parent. A link owns its children; the tree is walked through the
// parent/child/sibling pointers.
#ifndef HRPMODEL_LINK_H_INCLUDED
#define HRPMODEL_LINK_H_INCLUDED

#include <hrpUtil/Eigen3d.h>

#include <iosfwd>
#include <string>

namespace hrp {

class Body;

class Link
{
public:
    enum JointType { FIXED_JOINT = 0, FREE_JOINT = 1, ROTATIONAL_JOINT = 2, SLIDE_JOINT = 3 };

    /// A fixed link at the origin, no joint (jointId -1), no mass, limits +-DBL_MAX.
    Link();
    /// Deletes the whole subtree below this link.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// World attitude of the link's frame as the model file defines it: R * Rs.
    Matrix33 attitude() const { return R * Rs; }
    /// Sets R so that attitude() becomes the given world attitude.
    void setAttitude(const Matrix33& attitude_world) { R = attitude_world * Rs.transpose(); }

    /// Appends link as the last child and takes ownership of it.
    /// Precondition: link has no parent yet. Call Body::updateLinkTree afterwards.
    void addChild(Link* link);

    std::string name;       ///< the Joint's DEF name in the model file
    int index;              ///< depth-first preorder position in the body; -1 before updateLinkTree
    int jointId;            ///< position in the joint vectors; -1 when the joint is not driven
    JointType jointType;

    Link* parent;
    Link* sibling;          ///< next child of the same parent
    Link* child;            ///< first child
    Body* body;             ///< owning body, set by Body::updateLinkTree

    Vector3 p;              ///< origin, world frame [m]
    Matrix33 R;             ///< internal attitude, world frame; identity for every link at q = 0
    Vector3 v;              ///< linear velocity of the origin, world frame [m/s]
    Vector3 w;              ///< angular velocity, world frame [rad/s]
    Vector3 dv;             ///< linear acceleration of the origin, world frame [m/s^2]
    Vector3 dw;             ///< angular acceleration, world frame [rad/s^2]

    double q;               ///< joint position [rad] (slide joint: [m])
    double dq;              ///< joint velocity [rad/s] or [m/s]
    double ddq;             ///< joint acceleration
    double u;               ///< joint torque [Nm] or force [N]

    Vector3 a;              ///< rotation axis in the internal frame (zero unless rotary)
    Vector3 d;              ///< slide axis in the internal frame (zero unless slide)
    Vector3 b;              ///< origin in the parent's internal frame at q = 0 [m]
    Matrix33 Rs;            ///< file-frame attitude relative to the internal attitude

    double m;               ///< mass [kg]
    Vector3 c;              ///< centre of mass in the internal frame [m]
    Matrix33 I;             ///< inertia about the centre of mass, internal frame [kg m^2]

    double ulimit;          ///< upper position limit; +DBL_MAX when the file gives none
    double llimit;          ///< lower position limit; -DBL_MAX when the file gives none
    double uvlimit;         ///< upper velocity limit; +DBL_MAX when the file gives none
    double lvlimit;         ///< lower velocity limit; -DBL_MAX when the file gives none
    double climit;          ///< current limit; +DBL_MAX when the file gives none [A]

    bool isCrawler;         ///< a crawler joint (moves as a fixed joint here)
    double Ir;              ///< rotor inertia [kg m^2]
    double gearRatio;
    double rotorResistor;   ///< [ohm]
    double torqueConst;     ///< [Nm/A]
    double encoderPulse;    ///< pulses per turn
};

/// One line per field of interest, for diagnostics.
std::ostream& operator<<(std::ostream& os, const Link& link);

} // namespace hrp

#endif
