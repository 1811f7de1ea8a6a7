/*
 * Finds the chain of links that joins two links of a kinematic tree, and computes the end link's
 * Jacobian and the states along that chain. The constructor fixes the lists of links and joints,
 * with a direction flag for each entry; both calculations rely on these flags and on the state
 * stored in the links. calcJacobian reads world poses and does not compute them, so they must be
 * current, for example through calcForwardKinematics.
 */
#include <hrpModel/JointPath.h>
#include <hrpModel/Link.h>

#include "LinkKinematics.h"

#include <algorithm>

namespace hrp {

namespace {

// A negative jointId keeps a link out of joints_, but the link itself stays on the path.
bool isPathJoint(const Link* link)
{
    return link->jointId >= 0
        && (link->jointType == Link::ROTATIONAL_JOINT || link->jointType == Link::SLIDE_JOINT);
}

} // namespace

JointPath::JointPath(Link* base, Link* end) : baseLink_(base), endLink_(end)
{
    if (!base || !end) {
        return;
    }
    // Up from base to the lowest common ancestor, then down to end.
    std::vector<Link*> upFromEnd;  // end, end->parent, ..., root
    for (Link* l = end; l; l = l->parent) {
        upFromEnd.push_back(l);
    }
    Link* l = base;
    std::vector<Link*>::iterator common;
    while (l) {
        // upFromEnd starts at end, so the first match is the lowest common ancestor. If base
        // equals end it matches at once, giving one link and no joints.
        common = std::find(upFromEnd.begin(), upFromEnd.end(), l);
        if (common != upFromEnd.end()) {
            break;
        }
        links_.push_back(l);
        linkDownward_.push_back(false);
        if (isPathJoint(l)) {  // going up, the joint belongs to the link being left
            joints_.push_back(l);
            jointDownward_.push_back(false);
        }
        l = l->parent;
    }
    if (!l) {  // different trees
        links_.clear();
        linkDownward_.clear();
        joints_.clear();
        jointDownward_.clear();
        return;
    }
    links_.push_back(l);
    linkDownward_.push_back(false);
    // The reverse iterator refers to the element before common, so the common link is not added
    // twice. For upFromEnd {E, D, C} and common C the loop visits D, then E.
    for (auto it = std::make_reverse_iterator(common); it != upFromEnd.rend(); ++it) {
        Link* down = *it;
        links_.push_back(down);
        linkDownward_.push_back(true);
        if (isPathJoint(down)) {  // going down, the joint belongs to the child
            joints_.push_back(down);
            jointDownward_.push_back(true);
        }
    }
}

void JointPath::calcJacobian(dmatrix& out_J) const
{
    const std::size_t n = joints_.size();
    if (out_J.size1() != 6 || out_J.size2() != n) {
        out_J.resize(6, n, false);
    }
    if (n == 0) {
        return;
    }
    const Vector3& pEnd = endLink_->p;
    for (std::size_t k = 0; k < n; ++k) {
        const Link* joint = joints_[k];
        // With base held still, a positive step of a joint crossed upward moves the rest of the
        // path the opposite way.
        const double sign = jointDownward_[k] ? 1.0 : -1.0;
        if (joint->jointType == Link::ROTATIONAL_JOINT) {
            const Vector3 omega = sign * (joint->R * joint->a);
            const Vector3 lin = omega.cross(pEnd - joint->p);
            out_J(0, k) = lin(0);
            out_J(1, k) = lin(1);
            out_J(2, k) = lin(2);
            out_J(3, k) = omega(0);
            out_J(4, k) = omega(1);
            out_J(5, k) = omega(2);
        } else {
            const Vector3 lin = sign * (joint->R * joint->d);
            out_J(0, k) = lin(0);
            out_J(1, k) = lin(1);
            out_J(2, k) = lin(2);
            out_J(3, k) = 0.0;
            out_J(4, k) = 0.0;
            out_J(5, k) = 0.0;
        }
    }
}

void JointPath::calcForwardKinematics(bool calcVelocity, bool calcAcceleration) const
{
    const std::size_t n = links_.size();
    // links_[0] is the known start and is not rewritten. An upward step uses the joint of the link
    // being left, k - 1.
    for (std::size_t k = 1; k < n; ++k) {
        if (linkDownward_[k]) {
            propagateToChild(links_[k], calcVelocity, calcAcceleration);
        } else {
            propagateToParent(links_[k - 1], calcVelocity, calcAcceleration);
        }
    }
}

} // namespace hrp
