/*
 * Turns a parsed model description into a tree of links with sensors and extra joints and installs
 * it in a body. The child lists are first walked into a parents-first order; links, sensors and
 * extra joints are then built and checked apart from the body, up to a trial run of forward
 * kinematics at q = 0. Only after that is the body changed, so each failure return leaves it as it
 * was. Warnings are collected on the way and printed once the build has succeeded. Loading from a
 * file reads a description and hands it to the same build.
 */
#include <hrpModel/VrmlBodyLoader.h>

#include "LinkKinematics.h"

#include <hrpVrml/ModelReader.h>

#include <cfloat>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace hrp {

namespace {

// At most this many "empty joint ID" warnings, then one line with the rest.
const int kMaxUnusedIdWarnings = 20;
// Ids travel as 16-bit numbers on the wire; larger ones come from no conforming loader.
const int kMaxId = 32767;

void warn(const std::string& line)
{
    // One write per line so that lines of concurrent loads do not interleave.
    std::cerr << (line + "\n") << std::flush;
}

// Returns false in every case, so a caller can store the message and fail in one return statement.
// A null error is allowed and drops the text.
bool failWith(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// The match is exact and case-sensitive. A name outside the table gives -1, which buildBody takes
// as the sign to leave the sensor out with a warning.
int sensorTypeOf(const std::string& name)
{
    // Built on the first call and only read afterwards; C++ makes the initialisation of a local
    // static thread-safe, so concurrent loads can share the table.
    static const std::map<std::string, int> types = {
        {"Force", Sensor::FORCE}, {"RateGyro", Sensor::RATE_GYRO}, {"Acceleration", Sensor::ACCELERATION},
        {"Vision", Sensor::VISION}, {"Range", Sensor::RANGE}};
    auto found = types.find(name);
    return found == types.end() ? -1 : found->second;
}

// An empty list means that the model sets no limit, and the caller's fallback stands in. Values
// after the first are ignored.
double firstOr(const std::vector<double>& values, double fallback)
{
    return values.empty() ? fallback : values[0];
}

Vector3 vector(const Vec3& v) { return Vector3(v[0], v[1], v[2]); }

// The nine numbers are read row by row: element (1, 2) comes from m[3 * 1 + 2] = m[5]. Eigen
// stores Matrix33 by columns, so a plain memory copy would transpose it.
Matrix33 matrix(const Mat3& m)
{
    Matrix33 out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out(r, c) = m[3 * r + c];
    return out;
}

// A rotation from axis-angle; a non-unit axis is normalised first (a zero
// axis only with a zero angle). Returns false for an axis it cannot use.
bool rotationOf(const AxisAngle& r, Matrix33& out, bool& normalised)
{
    const Vector3 axis(r[0], r[1], r[2]);
    const double norm = axis.norm();
    normalised = false;
    if (!std::isfinite(norm) || !std::isfinite(r[3])) return false;
    // A zero angle is the identity whatever the axis, so 0 0 0 0 is accepted here. This has to
    // come before the norm test below, which would refuse it. A non-unit axis with a zero angle
    // raises no warning either, as normalised stays false.
    if (r[3] == 0.0) {
        out.setIdentity();
        return true;
    }
    if (!(norm > 0.0)) return false;
    // Only the axis is scaled, not the angle: axis (0, 0, 2) with angle 1.5 has norm 2, sets the
    // flag and becomes a turn of 1.5 rad about (0, 0, 1). The division is needed because rodrigues
    // uses its axis as given.
    normalised = std::fabs(norm - 1.0) > 1e-12;
    out = rodrigues(axis / norm, r[3]);
    return true;
}

// The links in the order the tree is walked from the root through the child
// lists, with the link that lists each one (-1 for the root).
bool treeOrder(const ModelDescription& model, std::vector<int>& order, std::vector<int>& listedBy, std::string* error)
{
    const int n = static_cast<int>(model.links.size());
    // A negative parent index marks a root. The parent field serves only for this count; the tree
    // itself comes from the child lists.
    int root = -1, roots = 0;
    for (int i = 0; i < n; ++i)
        if (model.links[i].parent < 0) {
            root = i;
            ++roots;
        }
    if (roots != 1) return failWith(error, "model " + model.name + " has " + std::to_string(roots) + " root links instead of one");
    std::vector<bool> seen(n, false);
    listedBy.assign(n, -1);
    std::vector<int> stack{root};
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        // Child indices are pushed unchecked and tested here. A link met a second time, through a
        // cycle or because two lists name it, fails as well, which also guarantees that the loop
        // ends.
        if (i < 0 || i >= n || seen[i])
            return failWith(error, "model " + model.name + ": the child indices do not form a tree");
        seen[i] = true;
        order.push_back(i);
        const std::vector<int>& children = model.links[i].children;
        // Pushed in reverse because the stack hands back the last entry first: children 4, 7 are
        // pushed as 7, 4 and visited as 4, 7. Siblings thus keep the order of the model, and each
        // link comes after the one that lists it.
        for (auto c = children.rbegin(); c != children.rend(); ++c) {
            if (*c >= 0 && *c < n && !seen[*c]) listedBy[*c] = i;
            stack.push_back(*c);
        }
    }
    return true;
}

template <class Matrix> bool finite(const Matrix& m) { return m.allFinite(); }
// For a double this plain overload is preferred to the template, so nonFiniteValueOf can use one
// name for scalars and matrices.
bool finite(double x) { return std::isfinite(x); }

// The first of a link's values, as built and after forward kinematics at
// q = 0, that is not finite; null when all are.
const char* nonFiniteValueOf(const Link& l)
{
    if (!finite(l.b) || !finite(l.Rs)) return "placement";
    if (!finite(l.a) || !finite(l.d)) return "joint axis";
    if (!finite(l.m) || !finite(l.c) || !finite(l.I)) return "mass property";
    if (!finite(l.Ir) || !finite(l.gearRatio) || !finite(l.rotorResistor) || !finite(l.torqueConst) ||
        !finite(l.encoderPulse))
        return "drive value";
    // Tested last, so this text appears only when the values built from the model are finite and
    // the pose computed from them is not.
    if (!finite(l.p) || !finite(l.R)) return "pose in forward kinematics";
    return nullptr;
}

} // namespace

// New checks that can fail belong before the body.setName call, since nothing after that point is
// rolled back.
bool buildBody(Body& body, const ModelDescription& model, std::string* error)
{
    std::vector<int> order, listedBy;
    if (!treeOrder(model, order, listedBy, error)) return false;
    const std::string& modelName = model.name;

    std::map<int, std::string> idOwner;
    for (int i : order) {
        const LinkDescription& l = model.links[i];
        if (l.jointId > kMaxId)
            return failWith(error, "joint " + l.name + " of model " + modelName + " has a jointId above 32767");
        // Negative means no id was given. Many links may share that state, so they stay out of the
        // duplicate test.
        if (l.jointId < 0) continue;
        auto seen = idOwner.emplace(l.jointId, l.name);
        if (!seen.second)
            return failWith(error, "joints " + seen.first->second + " and " + l.name + " of model " + modelName +
                                       " have the same jointId " + std::to_string(l.jointId));
    }

    std::vector<std::string> warnings;
    // Non-owning lookup from the model's link index to the new link. Parents come first in order,
    // so a parent's entry exists by the time its children look it up.
    std::map<int, Link*> byIndex;
    std::unique_ptr<Link> root;
    for (int i : order) {
        const LinkDescription& l = model.links[i];
        std::unique_ptr<Link> owned(new Link);
        Link* link = owned.get();
        Link* parent = listedBy[i] < 0 ? nullptr : byIndex[listedBy[i]];
        link->name = l.name;
        link->jointId = l.jointId;
        const std::string& type = l.jointType;
        if (type == "fixed") link->jointType = Link::FIXED_JOINT;
        else if (type == "free") link->jointType = Link::FREE_JOINT;
        else if (type == "rotate") link->jointType = Link::ROTATIONAL_JOINT;
        else if (type == "slide") link->jointType = Link::SLIDE_JOINT;
        else if (type == "crawler") {
            link->jointType = Link::FIXED_JOINT;
            link->isCrawler = true;
        } else {
            link->jointType = Link::FREE_JOINT;
            warnings.push_back("Warning: joint " + l.name + " of model " + modelName +
                               " has an unknown joint type; it is made a free joint.");
        }
        // Crawlers have become fixed joints by now, so they count as not moving: their axis is
        // neither checked nor normalised, and a missing id gives no warning.
        const bool moving = link->jointType == Link::ROTATIONAL_JOINT || link->jointType == Link::SLIDE_JOINT;
        if (moving && l.jointId < 0)
            warnings.push_back("Warning:  Joint ID is not given to joint " + l.name + " of model " + modelName + ".");

        Matrix33 rotation;
        bool normalised = false;
        if (!rotationOf(l.rotation, rotation, normalised))
            return failWith(error, "joint " + l.name + " of model " + modelName + " has an unusable rotation");
        if (normalised)
            warnings.push_back("Warning: the rotation axis of joint " + l.name + " of model " + modelName +
                               " is not of unit length; it is normalised.");
        Vector3 axis = vector(l.jointAxis);
        const double axisNorm = axis.norm();
        if (moving) {
            // Written as a negated comparison so that a NaN norm is refused too; axisNorm <= 0.0
            // would be false for NaN.
            if (!(axisNorm > 0.0) || !std::isfinite(axisNorm))
                return failWith(error, "joint " + l.name + " of model " + modelName + " has a zero joint axis");
            if (std::fabs(axisNorm - 1.0) > 1e-12) {
                warnings.push_back("Warning: the joint axis of joint " + l.name + " of model " + modelName +
                                   " is not of unit length; it is normalised.");
                axis /= axisNorm;
            }
        }

        // Rs gathers the rotations from the root down, and every vector of the link is turned by
        // it, so at q = 0 all link frames are parallel to the world axes. With a parent turned 90
        // degrees about z, a translation of (1, 0, 0) gives b = (0, 1, 0).
        const Matrix33 parentRs = parent ? parent->Rs : Matrix33::Identity();
        link->b = parentRs * vector(l.translation);
        link->Rs = parentRs * rotation;
        if (link->jointType == Link::ROTATIONAL_JOINT) link->a = link->Rs * axis;
        if (link->jointType == Link::SLIDE_JOINT) link->d = link->Rs * axis;
        // A crawler's track direction, as sent (the contact code reads it).
        if (link->isCrawler) link->a = link->Rs * vector(l.jointAxis);
        link->ulimit = firstOr(l.ulimit, DBL_MAX);
        link->llimit = firstOr(l.llimit, -DBL_MAX);
        link->uvlimit = firstOr(l.uvlimit, DBL_MAX);
        link->lvlimit = firstOr(l.lvlimit, -DBL_MAX);
        link->climit = firstOr(l.climit, DBL_MAX);
        link->m = l.mass;
        link->c = link->Rs * vector(l.centerOfMass);
        // A tensor needs the rotation on both sides, unlike the centre of mass above.
        link->I = link->Rs * matrix(l.inertia) * link->Rs.transpose();
        link->Ir = l.rotorInertia;
        link->gearRatio = l.gearRatio;
        link->rotorResistor = l.rotorResistor;
        link->torqueConst = l.torqueConst;
        link->encoderPulse = l.encoderPulse;
        byIndex[i] = link;
        // Ownership moves to the tree here. Until this point an early return frees the link
        // through owned; the raw pointers in byIndex and parent own nothing.
        if (parent) parent->addChild(owned.release());
        else root = std::move(owned);
    }

    // Sensors, checked before the body is touched.
    struct PendingSensor
    {
        Link* link;
        int type;
        // Points into model, which must stay unchanged until the sensors have been created below.
        const SensorDescription* s;
        Matrix33 rotation;
    };
    std::vector<PendingSensor> sensors;
    // Keyed by type and id together, so a force sensor 0 and a vision sensor 0 do not clash. A
    // repeated pair only warns, and both sensors are kept.
    std::map<std::pair<int, int>, std::string> sensorIds;
    for (int i : order) {
        for (const SensorDescription& s : model.links[i].sensors) {
            const int type = sensorTypeOf(s.type);
            if (type < 0) {
                warnings.push_back("Warning: sensor " + s.name + " of model " + modelName + " has an unknown type; it is left out.");
                continue;
            }
            if (s.id < 0) {
                warnings.push_back("Warning:  sensor ID is not given to sensor " + s.name + "of model " + modelName + ".");
                continue;
            }
            if (s.id > kMaxId)
                return failWith(error, "sensor " + s.name + " of model " + modelName + " has a sensorId above 32767");
            // The vision count covers specValues[0] to [6], which are read without a further check
            // once the body is being changed.
            if ((type == Sensor::VISION && s.specValues.size() < 7) || (type == Sensor::RANGE && s.specValues.size() < 4))
                return failWith(error, "sensor " + s.name + " of model " + modelName + " has too few spec values");
            Matrix33 rotation;
            bool normalised = false;
            if (!rotationOf(s.rotation, rotation, normalised))
                return failWith(error, "sensor " + s.name + " of model " + modelName + " has an unusable rotation");
            if (!sensorIds.emplace(std::make_pair(type, s.id), s.name).second)
                warnings.push_back("duplicated sensor Id is specified(id = " + std::to_string(s.id) + ", name = " + s.name + ")");
            sensors.push_back(PendingSensor{byIndex[i], type, &s, rotation});
        }
    }

    std::vector<Body::ExtraJoint> extraJoints;
    for (const ExtraJointDescription& j : model.extraJoints) {
        Body::ExtraJoint e;
        e.name = j.name;
        e.type = static_cast<Body::ExtraJoint::Type>(j.type);
        e.axis = vector(j.axis);
        for (int k = 0; k < 2; ++k) {
            // Links are matched by name and the search does not stop at the first hit, so among
            // links of equal name the one with the highest index is taken.
            for (auto& entry : byIndex)
                if (entry.second->name == j.link[k]) e.link[k] = entry.second;
            e.point[k] = vector(j.point[k]);
        }
        if (!e.link[0] || !e.link[1]) {
            warnings.push_back("Warning: extra joint " + j.name + " of model " + modelName + " names a link the model does not have; it is left out.");
            continue;
        }
        extraJoints.push_back(e);
    }

    // Forward kinematics at q = 0 on the new tree, before the body is touched.
    root->p = root->b;
    root->R.setIdentity();
    for (int i : order) {
        Link* link = byIndex[i];
        // The root has no parent, which propagateToChild requires, so its pose is set by hand
        // above. Following order ensures that the parent's pose is ready for each other link.
        if (link != root.get()) propagateToChild(link, false, false);
        if (const char* what = nonFiniteValueOf(*link))
            return failWith(error, "joint " + link->name + " of model " + modelName + " has a non-finite " + what);
    }
    for (const PendingSensor& p : sensors) {
        bool values = true;
        for (float x : p.s->specValues) values = values && std::isfinite(x);
        if (!finite(Vector3(p.link->Rs * vector(p.s->translation))) || !finite(p.rotation) || !values)
            return failWith(error, "sensor " + p.s->name + " of model " + modelName + " has a non-finite value");
    }

    body.setName(modelName);
    body.setModelName(modelName);
    body.setRootLink(root.release());
    body.extraJoints = extraJoints;
    for (const PendingSensor& p : sensors) {
        const SensorDescription& s = *p.s;
        Sensor* sensor = body.createSensor(p.link, p.type, s.id, s.name);
        sensor->localPos = p.link->Rs * vector(s.translation);
        // p.rotation is still relative to the link's own frame in the model; Rs brings it into the
        // frame used for b, c and I.
        sensor->localR = p.link->Rs * p.rotation;
        if (VisionSensor* camera = dynamic_cast<VisionSensor*>(sensor)) {
            camera->near = s.specValues[0];
            camera->far = s.specValues[1];
            camera->fovy = s.specValues[2];
            // The number is cut to an integer and range-checked before the cast to the enum;
            // anything outside NONE to MONO_DEPTH becomes NONE.
            const int imageType = static_cast<int>(s.specValues[3]);
            camera->imageType = imageType >= VisionSensor::NONE && imageType <= VisionSensor::MONO_DEPTH
                                    ? static_cast<VisionSensor::ImageType>(imageType)
                                    : VisionSensor::NONE;
            camera->width = static_cast<int>(s.specValues[4]);
            camera->height = static_cast<int>(s.specValues[5]);
            camera->frameRate = s.specValues[6];
        }
    }
    body.calcForwardKinematics();

    int unused = 0;
    for (int id = 0; id < body.numJoints(); ++id) {
        if (body.isJointInTree(id)) continue;
        // Counting goes on past the limit so that the rest can be summed up: 25 unused ids give 20
        // single lines and one line reporting 5 more.
        if (++unused <= kMaxUnusedIdWarnings)
            warnings.push_back("Warning: Model " + modelName + " has empty joint ID in the valid IDs.");
    }
    if (unused > kMaxUnusedIdWarnings)
        warnings.push_back("Warning: Model " + modelName + " has " + std::to_string(unused - kMaxUnusedIdWarnings) +
                           " more empty joint IDs in the valid IDs.");
    // Reached only on success; a failed build reports through error alone and drops the warnings
    // gathered so far.
    for (const std::string& w : warnings) warn(w);
    return true;
}

bool loadBodyFromVrmlFile(BodyPtr body, const std::string& path, std::string* error)
{
    ModelDescription model;
    // The body is not involved in reading, so a file that cannot be read leaves it alone.
    if (!readModelFile(path, model, error, false)) return false;
    return buildBody(*body, model, error);
}

} // namespace hrp
