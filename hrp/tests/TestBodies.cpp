/*
 * Builds robot bodies in code, so tests have a known kinematic tree to work on without reading a
 * model file. One body is a small branched tree written out call by call; the other is a serial
 * chain filled from a constant table, with a camera mounted on its J6 link. Both grow link by link
 * through one helper that attaches each new link and refreshes the body's link tree, so parents
 * must be added before their children. Forward kinematics runs last, so the returned body has
 * valid link positions.
 */
#include "TestBodies.h"

#include <cfloat>
#include <string>

namespace ostra_test {

namespace {

struct LinkRow
{
    const char* name;
    // An empty name marks the root.
    const char* parent;
    hrp::Link::JointType type;
    int jointId;
    // Has no effect for a fixed joint, since addLink then stores no axis.
    char axis;              // 'X', 'Y', 'Z'
    double b[3];            // translation in the parent [m]
    // Radians for a rotational joint, metres for a sliding one; the velocity limits are per
    // second.
    double llimit, ulimit, lvlimit, uvlimit;
    double mass;
    double com[3];
};

const double kNone = DBL_MAX;

// The order matters: each row's parent is looked up by name among the links already added. Fixed
// links take joint id -1, and the others count from 0 to 8 down the chain.
const LinkRow kLinks[] = {
    { "WAIST", "", hrp::Link::FIXED_JOINT, -1, 'Z', { 0, 0, 0 }, -kNone, kNone, -kNone, kNone, 8.0, { 0, 0, 0.025 } },
    { "TORSO", "WAIST", hrp::Link::ROTATIONAL_JOINT, 0, 'Z', { 0, 0, 0.05 }, -2.8, 2.8, -1.0, 1.0, 4.0, { 0, 0, 0.125 } },
    { "LIFT", "TORSO", hrp::Link::SLIDE_JOINT, 1, 'Z', { 0, 0, 0.25 }, -0.1, 0.15, -0.1, 0.1, 2.0, { 0, 0, 0.05 } },
    { "BASE", "LIFT", hrp::Link::FIXED_JOINT, -1, 'Z', { 0, 0, 0.10 }, -kNone, kNone, -kNone, kNone, 0.8, { 0, 0, 0.02 } },
    { "J1", "BASE", hrp::Link::ROTATIONAL_JOINT, 2, 'Z', { 0, 0, 0.04 }, -2.9, 2.9, -1.5, 1.5, 0.8, { 0, 0, 0.04 } },
    { "J2", "J1", hrp::Link::ROTATIONAL_JOINT, 3, 'Y', { 0, 0, 0.08 }, -1.7, 1.9, -1.2, 1.2, 1.2, { 0, 0, 0.125 } },
    { "J3", "J2", hrp::Link::ROTATIONAL_JOINT, 4, 'Y', { 0, 0, 0.25 }, -2.6, 2.6, -1.5, 1.5, 0.6, { 0, 0, 0.05 } },
    { "J4", "J3", hrp::Link::ROTATIONAL_JOINT, 5, 'Z', { 0, 0, 0.10 }, -2.9, 2.9, -2.0, 2.0, 0.5, { 0, 0, 0.06 } },
    { "J5", "J4", hrp::Link::ROTATIONAL_JOINT, 6, 'Y', { 0, 0, 0.12 }, -2.0, 2.0, -2.0, 2.0, 0.3, { 0, 0, 0.03 } },
    { "J6", "J5", hrp::Link::ROTATIONAL_JOINT, 7, 'Z', { 0, 0, 0.06 }, -3.0, 3.0, -3.0, 3.0, 0.25, { 0, 0, 0.02 } },
    { "GRIPPER", "J6", hrp::Link::SLIDE_JOINT, 8, 'Y', { 0, 0, 0.04 }, 0.0, 0.1, -0.05, 0.05, 0.05, { 0, 0.005, 0.025 } },
};

hrp::Vector3 unitAxis(char axis)
{
    // Each comparison yields 0 or 1, so a letter other than X, Y or Z gives a zero vector.
    return hrp::Vector3(axis == 'X', axis == 'Y', axis == 'Z');
}

hrp::Link* addLink(hrp::Body& body, hrp::Link* parent, const char* name, hrp::Link::JointType type, int jointId,
                   const hrp::Vector3& axis, const hrp::Vector3& b)
{
    hrp::Link* link = new hrp::Link;
    link->name = name;
    link->jointType = type;
    link->jointId = jointId;
    link->b = b;
    // The axis goes into a for a turning joint and into d for a sliding one; for a fixed joint
    // both stay as the Link constructor left them.
    if (type == hrp::Link::ROTATIONAL_JOINT) {
        link->a = axis;
    } else if (type == hrp::Link::SLIDE_JOINT) {
        link->d = axis;
    }
    if (parent) {
        parent->addChild(link);
    } else {
        body.setRootLink(link);
    }
    // Run after every link, so that a lookup by name finds this one when the next row asks for its
    // parent.
    body.updateLinkTree();
    return link;
}

} // namespace

// A has two children, B and D, and E hangs below the fixed link D. Joint id 2 is left out on
// purpose of no link carrying it: the ids in use are 0, 1, 3 and 4.
hrp::BodyPtr buildBranchedBody()
{
    using L = hrp::Link;
    using hrp::Vector3;
    hrp::BodyPtr body(new hrp::Body);
    L* root = addLink(*body, nullptr, "ROOT", L::FIXED_JOINT, -1, Vector3::Zero(), Vector3::Zero());
    L* a = addLink(*body, root, "A", L::ROTATIONAL_JOINT, 0, Vector3::UnitZ(), Vector3(0, 0, 0.5));
    L* b = addLink(*body, a, "B", L::ROTATIONAL_JOINT, 1, Vector3::UnitY(), Vector3(0.4, 0, 0));
    addLink(*body, b, "C", L::SLIDE_JOINT, 3, Vector3::UnitX(), Vector3(0.3, 0, 0));
    L* d = addLink(*body, a, "D", L::FIXED_JOINT, -1, Vector3::Zero(), Vector3(0, 0.2, 0));
    addLink(*body, d, "E", L::ROTATIONAL_JOINT, 4, Vector3::UnitX(), Vector3(0, 0, 0.1));
    body->calcForwardKinematics();
    return body;
}

hrp::BodyPtr buildOstraBody()
{
    hrp::BodyPtr body(new hrp::Body);
    body->setName("Ostra3");
    for (const LinkRow& row : kLinks) {
        hrp::Link* parent = row.parent[0] ? body->link(std::string(row.parent)) : nullptr;
        hrp::Link* link = addLink(*body, parent, row.name, row.type, row.jointId, unitAxis(row.axis),
                                  hrp::Vector3(row.b[0], row.b[1], row.b[2]));
        link->llimit = row.llimit;
        link->ulimit = row.ulimit;
        link->lvlimit = row.lvlimit;
        link->uvlimit = row.uvlimit;
        link->m = row.mass;
        link->c = hrp::Vector3(row.com[0], row.com[1], row.com[2]);
    }

    // Comes after the loop because J6 must exist. The cast holds because the sensor is requested
    // with type VISION.
    hrp::VisionSensor* camera = static_cast<hrp::VisionSensor*>(
        body->createSensor(body->link("J6"), hrp::Sensor::VISION, 0, "CAMERA"));
    camera->localPos = hrp::Vector3(-0.03, 0.0, 0.02);
    // A half turn about x points the camera's -z viewing direction along J6's +z.
    camera->localR = hrp::rodrigues(hrp::Vector3::UnitX(), 3.141592653589793);
    camera->imageType = hrp::VisionSensor::COLOR;
    camera->width = 640;
    camera->height = 480;
    camera->fovy = 0.8;
    camera->near = 0.05;
    camera->far = 2.0;
    camera->frameRate = 30.0;

    body->calcForwardKinematics();
    return body;
}

} // namespace ostra_test
