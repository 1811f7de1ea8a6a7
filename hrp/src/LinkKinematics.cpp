/*
 * Carries pose, velocity and acceleration across one joint, from parent to child or back. Both
 * functions work in stages, and the later stages reuse the arm and axis of the first; acceleration
 * asked for without velocity yields the pose alone. In either direction the joint values q, dq and
 * ddq come from the lower link. The starting link's state must already be current, so a chain is
 * walked outward from a known link.
 */
#include "LinkKinematics.h"

namespace hrp {

void propagateToChild(Link* link, bool calcVelocity, bool calcAcceleration)
{
    const Link* parent = link->parent;
    Vector3 arm;       // parent origin -> link origin, world frame
    Vector3 axis;      // joint axis, world frame
    switch (link->jointType) {
    case Link::ROTATIONAL_JOINT:
        link->R.noalias() = parent->R * rodrigues(link->a, link->q);
        arm.noalias() = parent->R * link->b;
        // A turn about a leaves a unchanged, so parent->R and link->R give the same world axis.
        axis.noalias() = parent->R * link->a;
        break;
    case Link::SLIDE_JOINT:
        link->R = parent->R;
        // With b = (0, 0, 1), d = (1, 0, 0) and q = 0.5 the arm is (0.5, 0, 1) before parent->R
        // turns it.
        arm.noalias() = parent->R * (link->b + link->q * link->d);
        axis.noalias() = parent->R * link->d;
        break;
    default:  // fixed, or a free joint below the root
        link->R = parent->R;
        arm.noalias() = parent->R * link->b;
        axis.setZero();
        break;
    }
    link->p = parent->p + arm;
    if (!calcVelocity) {
        return;
    }

    link->w = parent->w;
    link->v = parent->v + parent->w.cross(arm);
    if (link->jointType == Link::ROTATIONAL_JOINT) {
        link->w += link->dq * axis;
    } else if (link->jointType == Link::SLIDE_JOINT) {
        link->v += link->dq * axis;
    }
    if (!calcAcceleration) {
        return;
    }

    link->dw = parent->dw;
    link->dv = parent->dv + parent->dw.cross(arm) + parent->w.cross(parent->w.cross(arm));
    if (link->jointType == Link::ROTATIONAL_JOINT) {
        link->dw += link->dq * parent->w.cross(axis) + link->ddq * axis;
    } else if (link->jointType == Link::SLIDE_JOINT) {
        // Coriolis term: the parent's rotation turns the sliding velocity and the slide also
        // changes the arm, hence the factor 2.
        link->dv += 2.0 * link->dq * parent->w.cross(axis) + link->ddq * axis;
    }
}

void propagateToParent(Link* child, bool calcVelocity, bool calcAcceleration)
{
    Link* parent = child->parent;
    Vector3 offset;    // parent origin -> child origin, parent's internal frame
    Vector3 axis;      // joint axis, world frame
    switch (child->jointType) {
    case Link::ROTATIONAL_JOINT:
        // The transpose of a rotation is its inverse, so this undoes the downward step. It must
        // come first, as axis and arm are built from parent->R.
        parent->R.noalias() = child->R * rodrigues(child->a, child->q).transpose();
        offset = child->b;
        axis.noalias() = parent->R * child->a;
        break;
    case Link::SLIDE_JOINT:
        parent->R = child->R;
        offset = child->b + child->q * child->d;
        axis.noalias() = parent->R * child->d;
        break;
    default:
        parent->R = child->R;
        offset = child->b;
        axis.setZero();
        break;
    }
    const Vector3 arm = parent->R * offset;
    parent->p = child->p - arm;
    if (!calcVelocity) {
        return;
    }

    parent->w = child->w;
    Vector3 v = child->v;
    if (child->jointType == Link::ROTATIONAL_JOINT) {
        parent->w -= child->dq * axis;
    } else if (child->jointType == Link::SLIDE_JOINT) {
        v -= child->dq * axis;
    }
    // The arm turns with the parent, so parent->w must have the joint's share removed before this
    // line.
    parent->v = v - parent->w.cross(arm);
    if (!calcAcceleration) {
        return;
    }

    parent->dw = child->dw;
    Vector3 dv = child->dv;
    if (child->jointType == Link::ROTATIONAL_JOINT) {
        parent->dw -= child->dq * parent->w.cross(axis) + child->ddq * axis;
    } else if (child->jointType == Link::SLIDE_JOINT) {
        dv -= 2.0 * child->dq * parent->w.cross(axis) + child->ddq * axis;
    }
    parent->dv = dv - parent->dw.cross(arm) - parent->w.cross(parent->w.cross(arm));
}

} // namespace hrp
