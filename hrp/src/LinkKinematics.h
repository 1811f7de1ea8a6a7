// Kinematics across one joint, shared by the body's and the joint path's
// forward kinematics. Frames: world. Neither function allocates.
#ifndef HRP_SRC_LINKKINEMATICS_H_INCLUDED
#define HRP_SRC_LINKKINEMATICS_H_INCLUDED

#include <hrpModel/Link.h>

namespace hrp {

/// Pose (and velocity, acceleration when asked) of link from its parent's
/// and its own joint state. Precondition: link->parent is not null.
void propagateToChild(Link* link, bool calcVelocity, bool calcAcceleration);

/// The inverse: pose (and velocity, acceleration) of child->parent from child
/// and child's joint state. Precondition: child->parent is not null.
void propagateToParent(Link* child, bool calcVelocity, bool calcAcceleration);

} // namespace hrp

#endif
