// The chain of links from a base link to an end link of one body tree, going
// up the tree and then down as needed, and the driven joints on that chain.
// The path only points into the body; the body must outlive it.
#ifndef HRPMODEL_JOINTPATH_H_INCLUDED
#define HRPMODEL_JOINTPATH_H_INCLUDED

#include <hrpUtil/uBlasCommonTypes.h>

#include <boost/shared_ptr.hpp>
#include <vector>

namespace hrp {

class Link;

class JointPath
{
public:
    /// Finds the tree path from base to end. When there is none (null links,
    /// different trees) the path is empty: no links and no joints.
    JointPath(Link* base, Link* end);

    /// Number of driven joints (jointId >= 0, rotary or slide) on the path.
    int numJoints() const { return static_cast<int>(joints_.size()); }
    /// Path joint by position along the path. Precondition: 0 <= index < numJoints().
    Link* joint(int index) const { return joints_[index]; }
    /// True when the joint is crossed going down the tree (parent to child).
    /// Precondition: 0 <= index < numJoints().
    bool isJointDownward(int index) const { return jointDownward_[index]; }

    Link* baseLink() const { return baseLink_; }
    Link* endLink() const { return endLink_; }
    /// Number of links on the path, base and end included (0 when empty).
    int numLinks() const { return static_cast<int>(links_.size()); }
    /// Path link by position, base first. Precondition: 0 <= index < numLinks().
    Link* link(int index) const { return links_[index]; }

    /// Geometric Jacobian of the end link's origin with respect to the path
    /// joints, from the current link poses (forward kinematics must have been
    /// run). out_J becomes 6 x numJoints(); column i is the end's velocity per
    /// unit velocity of joint i: rows 0-2 linear [m/s], rows 3-5 angular
    /// [rad/s], both in the world frame.
    /// Allocates nothing when out_J already has that size.
    void calcJacobian(dmatrix& out_J) const;

    /// Poses (and optionally velocities, accelerations) of the links along the
    /// path from the base link's pose, in the world frame; links off the path
    /// are left alone. Crossing a joint upwards applies its inverse.
    void calcForwardKinematics(bool calcVelocity = false, bool calcAcceleration = false) const;

private:
    Link* baseLink_;
    Link* endLink_;
    std::vector<Link*> links_;          // base .. end
    std::vector<bool> linkDownward_;    // per links_[k], k >= 1: reached from links_[k-1] going down
    std::vector<Link*> joints_;
    std::vector<bool> jointDownward_;
};

typedef boost::shared_ptr<JointPath> JointPathPtr;

} // namespace hrp

#endif
