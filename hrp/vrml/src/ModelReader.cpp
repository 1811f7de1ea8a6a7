/*
 * Turns a parsed VRML tree into a ModelDescription: links with mass, limits, sensors, lights and
 * shape references, plus flat tables of shapes, appearances, materials and textures. A Describer
 * walks the tree, composing Frames on the way down and parking the shapes per owner, and gives
 * them their final numbers once the links are known. When the tree does not have the form of a
 * body, NotABody ends that walk and the same object starts over, flattening the file into one
 * fixed link. The caches are keyed by node address, so the Scene has to outlive the Describer.
 */
#include <hrpVrml/ModelReader.h>

#include "FieldReading.h"
#include "MeshShaper.h"

#include <hrpVrml/FileUrl.h>
#include <hrpVrml/Triangulation.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <deque>
#include <map>
#include <set>

namespace hrp {

namespace {

using namespace fields;
using vrml::FieldValue;
using vrml::Node;
using vrml::NodePtr;
using Eigen::Matrix3d;
using Eigen::Vector3d;

// Visits of nodes while walking the tree; USE lets a small file describe a
// huge tree, so the walk is bounded.
const long kMaxVisits = 2000000;
// jointId and sensorId travel as 16-bit numbers; -1 means "not given".
const int kMaxId = 32767;
// Shapes travel with 16-bit indices; the geometry of one load is bounded.
const std::size_t kMaxShapes = 32767;
// One GiB. convert() adds up the vertex data, index arrays and image bytes of the shapes it keeps
// and stops the load once the sum passes this.
const std::size_t kMaxGeometryBytes = std::size_t(1) << 30;

// A file that is VRML but not a body: read as a plain scene instead.
struct NotABody
{
    // Ends up as the fallbackReason of the scene description.
    std::string reason;
};

// The files inlined on the way to a node, as one chain: every Inline parses
// its file anew, so a Shape node reached through two Inline nodes is two
// shapes. Only the outermost Inline names the shapes' file.
struct InlineScope
{
    // Counts from 1 in order of creation; the cache keys use 0 for the main file, so no scope may
    // take that id.
    int id;
    std::string url;        // the outermost Inline's file, absolute
};

Vec3 vec3(const Vector3d& v) { return Vec3{{v[0], v[1], v[2]}}; }

// An absent field yields -1, which passes the range test, so the field looked up for the error
// position exists whenever the test fails. Both -2 and 32768 are rejected.
int idField(const Node& node, const char* name)
{
    const int id = integerField(node, name, -1);
    if (id < -1 || id > kMaxId)
        fail(node, node.field(name)->pos, std::string(name) + " out of range (-1, or 0 to 32767)");
    return id;
}

// Affine frame of a node relative to the frame of its owner (Joint, sensor).
struct Frame
{
    // A point p of the node lies at linear * p + translation in the owner's frame.
    Matrix3d linear = Matrix3d::Identity();
    Vector3d translation = Vector3d::Zero();
    bool moved = false;     // some enclosing Transform is not the identity
    bool scaled = false;    // some enclosing Transform scales
    // Stays -1 outside any Inline, and also below an owner that itself lies in one: scope is
    // already set there, so enterInline() adds no matrix.
    int inlineIndex = -1;   // outermost Inline met, in the owner's inlinedMatrices
    const InlineScope* scope = nullptr;   // the Inline files on the way; null in the main file

    // The frame of an owner met at this place: only the Inline files carry on.
    Frame owner() const
    {
        // Restarts at the identity with moved and scaled cleared, so the contents of an owner are
        // judged by the Transforms below that owner alone.
        Frame f;
        f.scope = scope;
        return f;
    }

    // Composes this frame with a child's: the child's offset goes through the linear part before
    // the parent's is added. With linear = 2 * identity and translation (1, 0, 0), t = (0, 1, 0)
    // gives (1, 2, 0). The flags are copied as they are; transformFrame() updates them itself.
    Frame then(const Matrix3d& l, const Vector3d& t) const
    {
        Frame f = *this;
        f.translation = linear * t + translation;
        f.linear = linear * l;
        return f;
    }

    Transform34 matrix() const
    {
        // Row-major 3x4: the translation sits in elements 3, 7 and 11, and there is no bottom row.
        Transform34 m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[4 * r + c] = linear(r, c);
            m[4 * r + 3] = translation[r];
        }
        return m;
    }
};

// The frame of a Transform's children in the Transform's parent frame.
Frame transformFrame(const Node& node, const Frame& frame)
{
    const Vector3d t = vectorField(node, "translation", Vector3d::Zero());
    const Vector3d center = vectorField(node, "center", Vector3d::Zero());
    const Vector3d scale = vectorField(node, "scale", Vector3d::Ones());
    const Matrix3d r = matrixOf(axisAngleField(node, "rotation"));
    const Matrix3d so = matrixOf(axisAngleField(node, "scaleOrientation"));
    // T * C * R * SR * S * -SR * -C; without a scale R alone, exactly.
    const bool scales = scale != Vector3d::Ones();
    // The stretch acts along axes turned by so: turn back, scale, turn again. With a unit scale
    // the product so * so^T could miss the identity by rounding, which would upset the exact
    // comparison with Identity further down, so it is left out.
    const Matrix3d linear = scales ? Matrix3d(r * so * scale.asDiagonal() * so.transpose()) : r;
    // Keeps the centre fixed under rotation and scale. With center (1, 0, 0), scale 2 and no
    // translation this is (1, 0, 0) - (2, 0, 0) = (-1, 0, 0), and the centre maps to 2 - 1 = 1
    // again.
    const Vector3d translation = t + center - linear * center;
    Frame inner = frame.then(linear, translation);
    inner.scaled = frame.scaled || scales;
    // The comparisons are exact, so even a tiny offset counts as a move and keeps Joints and
    // sensors from being accepted below it. A Transform that merely groups leaves the flag alone.
    inner.moved = frame.moved || scales || t != Vector3d::Zero() || r != Matrix3d::Identity();
    return inner;
}

// A node placed by translation and rotation fields (Joint, sensor, component).
Frame placedFrame(const Node& node, const Frame& frame)
{
    // The moved flag stays as the parent had it. That is enough because the frame is passed down
    // to children in the whole-scene walk alone, where collectShapes() does not read the flag.
    return frame.then(matrixOf(axisAngleField(node, "rotation")), vectorField(node, "translation", Vector3d::Zero()));
}

// Maps VRML node types to the type names stored in the description. The keys double as the test
// for whether a node is a sensor.
const std::map<std::string, std::string>& sensorTypes()
{
    static const std::map<std::string, std::string> types = {
        {"ForceSensor", "Force"}, {"Gyro", "RateGyro"}, {"AccelerationSensor", "Acceleration"},
        {"VisionSensor", "Vision"}, {"RangeSensor", "Range"}};
    return types;
}

// Transform is missing on purpose of this test: it changes the frame, so callers handle it in a
// branch of their own.
bool isGroupingNode(const std::string& type)
{
    return type == "Group" || type == "Anchor" || type == "Billboard" || type == "Collision" || type == "Switch" ||
           type == "LOD";
}

// Children of a grouping node (Switch: the choice taken, LOD: every level).
std::vector<NodePtr> groupChildren(const Node& node)
{
    if (node.type == "Switch") {
        const std::vector<NodePtr> choices = nodeList(node, "choice");
        const int taken = integerField(node, "whichChoice", -1);
        // A missing, negative or too large whichChoice selects nothing, so the Switch contributes
        // no children.
        if (taken < 0 || taken >= static_cast<int>(choices.size())) return {};
        return {choices[taken]};
    }
    if (node.type == "LOD") return nodeList(node, "level");
    return nodeList(node, "children");
}

// A Shape met while walking (converted already, kept), with its place
// relative to its owner.
struct ShapeUse
{
    int converted;          // into Describer::converted_
    Frame frame;
};

// Shapes and Inline frames gathered for one owner (link, sensor, component).
struct ShapeOwner
{
    // The order here becomes the order of the owner's shape references, and the shapePositions of
    // Segments index into it. Entries must not be removed or reordered.
    std::vector<ShapeUse> uses;
    // One matrix for each outermost Inline, indexed by Frame::inlineIndex.
    std::vector<Transform34> inlined;
};

struct SegmentMass
{
    double mass;
    Vector3d com;       // Joint frame
    Matrix3d inertia;   // Joint frame axes
};

class Describer
{
public:
    Describer(const vrml::Scene& scene, const std::string& url, bool withGeometry)
        : scene_(scene), withGeometry_(withGeometry)
    {
        out_.url = url;
        out_.notes = scene.notes;
        out_.inlinedFiles = scene.inlinedFiles;
    }

    ModelDescription run()
    {
        // NotABody is local to this file, so errors raised by the field readers are not caught
        // here: a malformed value ends the load, while a tree of the wrong form falls back to a
        // scene.
        try {
            readBody();
        } catch (const NotABody& reason) {
            readScene(reason.reason);
        }
        // out_ is a member, so without the explicit move it would be copied. The move leaves it
        // spent: a Describer serves for one run.
        return std::move(out_);
    }

    // Every shape of the file in its root frame, for a plain scene.
    ModelDescription runScene()
    {
        readScene("");
        return std::move(out_);
    }

private:
    void readBody()
    {
        std::vector<NodePtr> humanoids;
        for (const NodePtr& n : scene_.roots) findTop(n, humanoids);
        if (humanoids.empty()) throw NotABody{"no Humanoid node in the model"};
        if (humanoids.size() > 1) throw NotABody{"more than one Humanoid node in the model"};
        const Node& h = *humanoids[0];
        out_.name = h.defName;
        out_.info = stringList(h, "info");
        // Other nodes in humanoidBody are ignored. Two Joints, or none, make the file a plain
        // scene, since the link tree needs a single root at index 0.
        std::vector<NodePtr> body;
        for (const NodePtr& n : nodeList(h, "humanoidBody"))
            if (n && n->type == "Joint") body.push_back(n);
        if (body.size() != 1) throw NotABody{"humanoidBody does not hold exactly one Joint"};
        readJoint(*body[0], -1, Frame());
        // Has to wait until the whole link tree is read: links are indexed parent first, but
        // shapes are numbered descendants first.
        numberShapes(0);
        for (const NodePtr& n : scene_.roots) findExtraJoints(n);
    }

    // Humanoids at scene level (also through grouping nodes and Inline).
    void findTop(const NodePtr& n, std::vector<NodePtr>& humanoids)
    {
        if (!n) return;
        // Counted before descending, so that a subtree reached again through USE is charged each
        // time.
        count(*n);
        if (n->type == "Humanoid") humanoids.push_back(n);
        else if (n->type == "Inline") for (const NodePtr& c : n->inlined) findTop(c, humanoids);
        else if (isGroupingNode(n->type) || n->type == "Transform")
            for (const NodePtr& c : groupChildren(*n)) findTop(c, humanoids);
    }

    // Descends into the same nodes as findTop(), which has already charged them to the visit
    // limit, so there is no count here.
    void findExtraJoints(const NodePtr& n)
    {
        if (!n) return;
        if (n->type == "ExtraJoint") readExtraJoint(*n);
        else if (n->type == "Inline") for (const NodePtr& c : n->inlined) findExtraJoints(c);
        else if (isGroupingNode(n->type) || n->type == "Transform")
            for (const NodePtr& c : groupChildren(*n)) findExtraJoints(c);
    }

    void readExtraJoint(const Node& node)
    {
        ExtraJointDescription j;
        j.name = node.defName;
        const std::string type = stringField(node, "jointType", "xyz");
        if (type == "xyz") j.type = ExtraJointDescription::XYZ;
        else if (type == "xy") j.type = ExtraJointDescription::XY;
        else if (type == "z") j.type = ExtraJointDescription::Z;
        else fail(node, node.field("jointType")->pos, "ExtraJoint type is not xyz, xy or z");
        j.axis = vec3(vectorField(node, "jointAxis", Vector3d::UnitZ()));
        j.link[0] = stringField(node, "link1Name", "");
        j.link[1] = stringField(node, "link2Name", "");
        j.point[0] = vec3(vectorField(node, "link1LocalPos", Vector3d::Zero()));
        j.point[1] = vec3(vectorField(node, "link2LocalPos", Vector3d::Zero()));
        out_.extraJoints.push_back(j);
    }

    void count(const Node& node)
    {
        if (++visits_ > kMaxVisits) fail(node, node.pos, "the model tree is too large");
    }

    void note(const std::string& line) { out_.notes.push_back(line); }

    void readJoint(const Node& node, int parent, const Frame& at)
    {
        count(node);
        // Links are indexed in the order they are met, so a parent has a lower index than its
        // children.
        const int index = static_cast<int>(out_.links.size());
        // The three vectors run in parallel, one entry per link; anything that adds a link has to
        // extend them together.
        out_.links.emplace_back();
        owners_.emplace_back();
        sensorOwners_.emplace_back();
        {
            // The reference is confined to this block: visiting the children below can append
            // links and reallocate out_.links, which would leave it dangling. After that the link
            // is reached by index.
            LinkDescription& link = out_.links[index];
            link.name = node.defName;
            link.parent = parent;
            link.translation = vec3(vectorField(node, "translation", Vector3d::Zero()));
            link.rotation = axisAngleField(node, "rotation");
            link.jointType = stringField(node, "jointType", "");
            link.jointId = idField(node, "jointId");
            link.jointValue = numberField(node, "jointValue", 0.0);
            link.jointAxis = jointAxis(node);
            link.ulimit = limitList(node, "ulimit");
            link.llimit = limitList(node, "llimit");
            link.uvlimit = limitList(node, "uvlimit");
            link.lvlimit = limitList(node, "lvlimit");
            link.climit = limitList(node, "climit");
            link.rotorInertia = numberField(node, "rotorInertia", 0.0);
            link.rotorResistor = numberField(node, "rotorResistor", 0.0);
            link.gearRatio = numberField(node, "gearRatio", 1.0);
            link.torqueConst = numberField(node, "torqueConst", 1.0);
            link.encoderPulse = numberField(node, "encoderPulse", 1.0);
            if (parent >= 0) out_.links[parent].children.push_back(index);
            checkNames(node, link);
        }
        // Each Joint gathers into its own list. A nested Joint makes a new one in its own
        // readJoint() call, so a child link's mass is not added to its parent.
        std::vector<SegmentMass> segments;
        // The children start from the identity, because the Joint's own placement is already
        // stored in the link. No Transform above it is lost: visit() rejects a Joint below one
        // that moves.
        for (const NodePtr& child : nodeList(node, "children")) visit(child, index, at.owner(), segments, nullptr);
        combineSegments(out_.links[index], segments);
        if (out_.links[index].mass == 0.0)
            note("Warning: Mass is zero. " + out_.name + "M " + out_.links[index].name + "L");
    }

    // Doubtful but loadable: one note naming the model and the node.
    void checkNames(const Node& node, const LinkDescription& link)
    {
        const std::string where = vrml::describe(node.file, node.pos, "");
        if (link.name.empty()) note("model " + out_.name + ": a Joint without a DEF name" + where);
        else if (!linkNames_.insert(link.name).second)
            note("model " + out_.name + ": a second Joint named " + link.name + where);
        if (link.jointId >= 0) {
            // emplace keeps the first entry, so a third Joint with the same id is again reported
            // against the first one's name.
            auto seen = jointIds_.emplace(link.jointId, link.name);
            if (!seen.second)
                note("model " + out_.name + ": Joint " + link.name + " has the jointId " + std::to_string(link.jointId) +
                     " of Joint " + seen.first->second + where);
        }
    }

    // Accepts a lone unbracketed string as well as a vector. "Y" gives (0, 1, 0); a string other
    // than X, Y or Z gives the zero axis and no error; an absent field gives Z.
    Vec3 jointAxis(const Node& node)
    {
        const FieldValue* f = node.field("jointAxis");
        if (!f) return Vec3{{0, 0, 1}};
        if (f->strings.size() == 1 && !f->bracketed && f->numbers.empty()) {
            const std::string& s = f->strings[0];
            if (s == "X") return Vec3{{1, 0, 0}};
            if (s == "Y") return Vec3{{0, 1, 0}};
            if (s == "Z") return Vec3{{0, 0, 1}};
            return Vec3{{0, 0, 0}};
        }
        return vec3(vectorField(node, "jointAxis", Vector3d::UnitZ()));
    }

    static std::vector<double> limitList(const Node& node, const char* name)
    {
        // A list with a NaN is refused, because comparisons with NaN are false and a limit holding
        // one would never take effect. An empty list passes through.
        std::vector<double> values = numberList(node, name);
        for (double x : values)
            if (std::isnan(x)) fail(node, node.field(name)->pos, "illegal float value");
        return values;
    }

    // Segments add up: total mass, mass-weighted centre, and inertias moved to
    // that centre (parallel axes).
    static void combineSegments(LinkDescription& link, const std::vector<SegmentMass>& segments)
    {
        if (segments.empty()) return;
        double mass = 0.0;
        Vector3d moment = Vector3d::Zero();
        // Weighted sum for the common centre: masses 1 at x = 0 and 3 at x = 4 give a moment of 12
        // and a mass of 4, so the centre is x = 3.
        for (const SegmentMass& s : segments) {
            mass += s.mass;
            moment += s.mass * s.com;
        }
        // A single Segment keeps its centre exactly, with no multiply and divide to round it. If
        // several add up to no positive mass, the first one's centre is used, avoiding a division
        // by zero.
        const Vector3d com = segments.size() == 1 ? segments[0].com
                                                  : mass > 0.0 ? Vector3d(moment / mass) : segments[0].com;
        Matrix3d inertia = Matrix3d::Zero();
        if (segments.size() == 1) {
            inertia = segments[0].inertia;
        } else {
            for (const SegmentMass& s : segments) {
                const Vector3d d = s.com - com;
                // With the masses 1 and 3 above, the offsets from the centre are -3 and 1, which
                // adds 1 * 9 + 3 * 1 = 12 to the moments about y and z and nothing about x.
                inertia += s.inertia + s.mass * (d.squaredNorm() * Matrix3d::Identity() - d * d.transpose());
            }
        }
        link.mass = mass;
        link.centerOfMass = vec3(com);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) link.inertia[3 * r + c] = inertia(r, c);
    }

    // One node under Joint `link`; `segment` is the Segment it lies in, if any.
    void visit(const NodePtr& ptr, int link, const Frame& frame, std::vector<SegmentMass>& segments,
               SegmentDescription* segment)
    {
        if (!ptr) return;
        const Node& node = *ptr;
        count(node);
        // Transforms, grouping nodes and Inlines pass the Segment pointer on, so shapes below them
        // still count as that Segment's. Joints, sensors and components do not: their shapes
        // belong to another owner.
        const std::string& type = node.type;
        if (type == "Joint") {
            // A link stores just its own translation and rotation, so an enclosing move would have
            // nowhere to go. The whole file is then read as a scene, where such frames are
            // composed.
            if (frame.moved) throw NotABody{"a Joint inside a Transform that moves it"};
            readJoint(node, link, frame);
        } else if (type == "Segment") {
            readSegment(node, link, frame, segments);
        } else if (sensorTypes().count(type)) {
            if (frame.moved) throw NotABody{"a sensor inside a Transform that moves it"};
            readSensor(node, link, frame);
        } else if (type == "HardwareComponent") {
            readHardwareComponent(node, link, frame);
        } else if (type == "PointLight" || type == "DirectionalLight" || type == "SpotLight") {
            readLight(node, link, frame);
        } else if (type == "Transform") {
            const Frame inner = transformFrame(node, frame);
            for (const NodePtr& child : nodeList(node, "children")) visit(child, link, inner, segments, segment);
        } else if (isGroupingNode(type)) {
            for (const NodePtr& child : groupChildren(node)) visit(child, link, frame, segments, segment);
        } else if (type == "Inline") {
            const Frame inner = enterInline(owners_[link], frame, node);
            for (const NodePtr& child : node.inlined) visit(child, link, inner, segments, segment);
        } else if (type == "Shape") {
            const int converted = convert(node, frame, true);
            // A dropped shape leaves no entry, so the positions recorded for Segments match the
            // final list without gaps.
            if (converted < 0) return;
            // Taken before the push below, so this is the index the new use is about to get.
            if (segment) segment->shapePositions.push_back(static_cast<int>(owners_[link].uses.size()));
            owners_[link].uses.push_back(ShapeUse{converted, frame});
        }
        // Everything else (viewpoints, scripts, sensors of the scene) has no part in the model.
    }

    // Only the outermost Inline adds a matrix to the owner's; shapes at any
    // depth below it refer to that one.
    Frame enterInline(ShapeOwner& owner, const Frame& frame, const Node& inlineNode)
    {
        Frame inner = frame;
        inner.scope = scopeOf(frame.scope, inlineNode);
        // A set scope means that an Inline further up already gave its matrix. The index is the
        // size before the push, so it points at the new entry.
        if (!frame.scope) {
            inner.inlineIndex = static_cast<int>(owner.inlined.size());
            owner.inlined.push_back(frame.matrix());
        }
        return inner;
    }

    const InlineScope* scopeOf(const InlineScope* outer, const Node& inlineNode)
    {
        // The same Inline node reached twice through USE in the same outer scope gives the same
        // scope, and its shapes are converted once. Under two different outer scopes it gives two.
        const auto key = std::make_pair(outer ? outer->id : 0, &inlineNode);
        auto found = scopeIds_.find(key);
        if (found != scopeIds_.end()) return &scopes_[found->second];
        std::string url;
        if (outer) url = outer->url;
        else if (!inlineNode.inlined.empty() && inlineNode.inlined[0]) url = normalisedPath(absolutePath(inlineNode.inlined[0]->file));
        // The id is the position plus one. Frames hold pointers to these entries, which a deque
        // keeps valid when it grows at the end; a vector would not.
        scopes_.push_back(InlineScope{static_cast<int>(scopes_.size()) + 1, url});
        scopeIds_[key] = scopes_.size() - 1;
        return &scopes_.back();
    }

    void readSegment(const Node& node, int link, const Frame& frame, std::vector<SegmentMass>& segments)
    {
        // The inertia product below holds for rotations alone; a scale in the frame would distort
        // it.
        if (frame.scaled) fail(node, node.pos, "Segment inside a scaling Transform");
        SegmentDescription d;
        d.name = node.defName;
        d.mass = numberField(node, "mass", 0.0);
        d.centerOfMass = vec3(vectorField(node, "centerOfMass", Vector3d::Zero()));
        if (const FieldValue* f = numbersOf(node, "momentsOfInertia", 9)) {
            requireFinite(node, *f);
            for (int i = 0; i < 9; ++i) d.inertia[i] = f->numbers[i];
        }
        d.transform = frame.matrix();
        // Eigen stores matrices column by column by default, while the nine numbers come row by
        // row, so the map has to name the row order or the matrix would be read transposed.
        const Matrix3d inertia = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> >(d.inertia.data());
        SegmentMass s;
        s.mass = d.mass;
        s.com = frame.linear * Vector3d(d.centerOfMass[0], d.centerOfMass[1], d.centerOfMass[2]) + frame.translation;
        // Turns the tensor to the Joint's axes as R * I * R^T. Without a move R is the identity,
        // and skipping the product keeps the numbers exactly as given.
        s.inertia = frame.moved ? Matrix3d(frame.linear * inertia * frame.linear.transpose()) : inertia;
        segments.push_back(s);
        // The segment is stored before its children add their shape positions.
        std::vector<SegmentDescription>& list = out_.links[link].segments;
        list.push_back(d);
        const std::size_t at = list.size() - 1;
        // The children fill a copy, not the list entry: a Segment nested in this one appends to
        // the same list and may reallocate it, leaving a pointer into it dangling.
        SegmentDescription current = list[at];
        for (const NodePtr& child : nodeList(node, "children")) visit(child, link, frame, segments, &current);
        // Looked up afresh by index for the same reason; a nested Joint may also have moved the
        // links themselves.
        out_.links[link].segments[at].shapePositions = current.shapePositions;
    }

    void readSensor(const Node& node, int link, const Frame& frame)
    {
        SensorDescription s;
        s.type = sensorTypes().at(node.type);
        s.name = node.defName;
        s.id = idField(node, "sensorId");
        s.translation = vec3(vectorField(node, "translation", Vector3d::Zero()));
        s.rotation = axisAngleField(node, "rotation");
        // Appends exactly n values or fails: an absent field fills its places with -1, and a wrong
        // count is an error. The positions of later values therefore do not shift, and maxTorque
        // starts at 3 whether or not maxForce was given.
        auto floats = [&](const char* name, int n) {
            const FieldValue* f = node.field(name);
            if (f && f->numbers.size() == static_cast<std::size_t>(n) && f->strings.empty()) {
                for (double x : f->numbers) s.specValues.push_back(static_cast<float>(x));
            } else if (f) {
                fail(node, f->pos, "illegal vector value");
            } else {
                for (int i = 0; i < n; ++i) s.specValues.push_back(-1.0f);
            }
        };
        if (s.type == "Force") {
            floats("maxForce", 3);
            floats("maxTorque", 3);
        } else if (s.type == "RateGyro") {
            floats("maxAngularVelocity", 3);
        } else if (s.type == "Acceleration") {
            floats("maxAcceleration", 3);
        } else if (s.type == "Vision") {
            static const char* const imageTypes[] = {"NONE", "COLOR", "MONO", "DEPTH", "COLOR_DEPTH", "MONO_DEPTH"};
            const std::string imageType = stringField(node, "type", "NONE");
            // The code is the position in imageTypes, so the order of that table is part of the
            // output: MONO is 2. An unknown name leaves -1 and is refused.
            int code = -1;
            for (int i = 0; i < 6; ++i)
                if (imageType == imageTypes[i]) code = i;
            if (code < 0) failLinkValue(out_.name + ": Sensor node has unkown type string");
            // The values carry no names, so a reader can tell them apart by position alone; the
            // image type code sits at index 3.
            s.specValues = {static_cast<float>(numberField(node, "frontClipDistance", 0.01)),
                            static_cast<float>(numberField(node, "backClipDistance", 10.0)),
                            static_cast<float>(numberField(node, "fieldOfView", 0.785398)), static_cast<float>(code),
                            static_cast<float>(integerField(node, "width", 320)),
                            static_cast<float>(integerField(node, "height", 240)),
                            static_cast<float>(numberField(node, "frameRate", 30.0))};
        } else if (s.type == "Range") {
            s.specValues = {static_cast<float>(numberField(node, "scanAngle", 3.14159)),
                            static_cast<float>(numberField(node, "scanStep", 0.1)),
                            static_cast<float>(numberField(node, "scanRate", 10.0)),
                            static_cast<float>(numberField(node, "maxDistance", 10.0))};
        }
        // The key joins type and id, so a Force and a Vision sensor may both have id 0, while two
        // Force sensors with id 0 give a note. Negative ids are not compared.
        if (s.id >= 0 && !sensorIds_.insert(s.type + "/" + std::to_string(s.id)).second)
            note("model " + out_.name + ": a second " + s.type + " sensor with sensorId " + std::to_string(s.id) +
                 vrml::describe(node.file, node.pos, ""));
        out_.links[link].sensors.push_back(s);
        // Sensor shapes are numbered after the link's own; keep them apart until then.
        ShapeOwner owner;
        for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, frame.owner(), owner);
        // Pushed once per sensor, in step with the link's sensors, because numberShapes() pairs
        // the two lists by index.
        sensorOwners_[link].push_back(owner);
    }

    void readHardwareComponent(const Node& node, int link, const Frame& frame)
    {
        HwcDescription h;
        h.name = node.defName;
        h.id = integerField(node, "id", -1);
        const Frame placed = placedFrame(node, frame);
        // Unlike a sensor, a component may lie below a Transform that moves it; the enclosing
        // frame is folded into this translation.
        h.translation = vec3(placed.translation);
        const Eigen::AngleAxisd r(placed.linear);
        h.rotation = AxisAngle{{r.axis()[0], r.axis()[1], r.axis()[2], r.angle()}};
        h.url = stringField(node, "url", "");
        out_.links[link].hwcs.push_back(h);
        ShapeOwner owner;
        for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, frame.owner(), owner);
        // Holds the link and component by index, since both vectors may still grow and move while
        // the rest of the tree is read.
        hwcOwners_.push_back(HwcShapes{link, out_.links[link].hwcs.size() - 1, owner});
    }

    void readLight(const Node& node, int link, const Frame& frame)
    {
        LightDescription l;
        l.name = node.defName;
        // location and direction below stay as the node gives them; this matrix is what relates
        // them to the link.
        l.transform = frame.matrix();
        l.ambientIntensity = numberField(node, "ambientIntensity", 0.0);
        l.color = vec3(vectorField(node, "color", Vector3d::Ones()));
        l.intensity = numberField(node, "intensity", 1.0);
        l.on = boolField(node, "on", true);
        if (node.type == "DirectionalLight") {
            l.type = LightDescription::DIRECTIONAL;
            l.direction = vec3(vectorField(node, "direction", Vector3d(0, 0, -1)));
        } else {
            l.type = node.type == "SpotLight" ? LightDescription::SPOT : LightDescription::POINT;
            l.attenuation = vec3(vectorField(node, "attenuation", Vector3d(1, 0, 0)));
            l.location = vec3(vectorField(node, "location", Vector3d::Zero()));
            l.radius = numberField(node, "radius", 100.0);
            if (l.type == LightDescription::SPOT) {
                l.direction = vec3(vectorField(node, "direction", Vector3d(0, 0, -1)));
                l.beamWidth = numberField(node, "beamWidth", 1.570796);
                l.cutOffAngle = numberField(node, "cutOffAngle", 0.785398);
            }
        }
        out_.links[link].lights.push_back(l);
    }

    // Shapes under a sensor or component (no joints or segments there), or,
    // for a plain scene, anywhere: the model's own nodes are then walked as
    // Transforms and Groups.
    void collectShapes(const NodePtr& ptr, const Frame& frame, ShapeOwner& owner, bool wholeScene = false)
    {
        if (!ptr) return;
        const Node& node = *ptr;
        count(node);
        const std::string& type = node.type;
        if (type == "Shape") {
            // The cache in convert() does not include this flag in its key. That works because its
            // value is the same throughout one walk, and readScene() clears the cache before the
            // other kind of walk.
            const int converted = convert(node, frame, !wholeScene);
            if (converted >= 0) owner.uses.push_back(ShapeUse{converted, frame});
        } else if (type == "Transform") {
            const Frame inner = transformFrame(node, frame);
            for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, inner, owner, wholeScene);
        } else if (isGroupingNode(type) || (wholeScene && type == "Segment")) {
            for (const NodePtr& child : groupChildren(node)) collectShapes(child, frame, owner, wholeScene);
        } else if (type == "Inline") {
            const Frame inner = enterInline(owner, frame, node);
            for (const NodePtr& child : node.inlined) collectShapes(child, inner, owner, wholeScene);
        } else if (wholeScene && type == "Humanoid") {
            for (const NodePtr& child : nodeList(node, "humanoidBody")) collectShapes(child, frame, owner, wholeScene);
        } else if (wholeScene && (type == "Joint" || sensorTypes().count(type) || type == "HardwareComponent")) {
            // Here the placement of Joints, sensors and components is composed into the frame,
            // since no link or sensor will carry it in a flattened scene.
            const Frame inner = placedFrame(node, frame);
            for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, inner, owner, wholeScene);
        }
    }

    // Shape numbers, link by link in post-order: a link's descendants first,
    // then its own shapes, then its sensors', then its hardware components'.
    void numberShapes(int link)
    {
        // For a root with shape a and one child link with shape b, b becomes shape 0 and a shape
        // 1. A shape shared between links keeps the number of its first reference.
        for (int child : out_.links[link].children) numberShapes(child);
        LinkDescription& l = out_.links[link];
        for (const ShapeUse& use : owners_[link].uses) l.shapes.push_back(reference(use));
        // Copied whole and in order, so the inlinedMatrixIndex in the references stays valid.
        l.inlinedMatrices = owners_[link].inlined;
        for (std::size_t s = 0; s < l.sensors.size(); ++s) {
            for (const ShapeUse& use : sensorOwners_[link][s].uses) l.sensors[s].shapes.push_back(reference(use));
            l.sensors[s].inlinedMatrices = sensorOwners_[link][s].inlined;
        }
        // One list serves the components of all links, so entries of other links are skipped;
        // within a link they keep the order of reading.
        for (const HwcShapes& h : hwcOwners_) {
            if (h.link != link) continue;
            HwcDescription& hwc = l.hwcs[h.index];
            for (const ShapeUse& use : h.owner.uses) hwc.shapes.push_back(reference(use));
            hwc.inlinedMatrices = h.owner.inlined;
        }
        // Counts per reference, so a shape used twice in the link counts twice. The shapes of
        // sensors and components are not included.
        int triangles = 0;
        for (const ShapeReference& r : l.shapes)
            triangles += static_cast<int>(out_.shapes[r.shapeIndex].triangles.size() / 3);
        boxTree(triangles, l.aabbMaxDepth, l.aabbMaxNum);
    }

    // Depth + 1 and box count of a balanced binary box tree with one triangle per leaf.
    static void boxTree(int triangles, int& depth, int& boxes)
    {
        depth = boxes = 0;
        if (triangles <= 0) return;
        // A binary tree with n leaves has n - 1 inner nodes. Five triangles give 9 boxes; the
        // smallest power of two that holds them is 8 = 2^3, so the depth is 4. One triangle gives
        // 1 and 1.
        boxes = 2 * triangles - 1;
        int height = 0;
        while ((1 << height) < triangles) ++height;
        depth = height + 1;
    }

    // The ShapeInfo of a converted Shape: made, with its own appearance,
    // material and texture, when first referred to.
    ShapeReference reference(const ShapeUse& use)
    {
        ShapeReference r;
        r.transform = use.frame.matrix();
        r.inlinedMatrixIndex = use.frame.inlineIndex;
        // Must come before converted_ is touched: the first reference moves the mesh data out, so
        // a later one may use nothing but the number. Each reference still gets its own transform.
        auto found = shapeIndex_.find(use.converted);
        if (found != shapeIndex_.end()) {
            r.shapeIndex = found->second;
            return r;
        }
        r.shapeIndex = static_cast<int>(out_.shapes.size());
        shapeIndex_[use.converted] = r.shapeIndex;
        ShapedMesh& mesh = converted_[use.converted];
        // The indices are the table sizes before the pushes below, so each points at the entry
        // about to be added. Reading them after the pushes would be off by one.
        mesh.shape.appearanceIndex = static_cast<int>(out_.appearances.size());
        mesh.appearance.materialIndex = mesh.hasMaterial ? static_cast<int>(out_.materials.size()) : -1;
        mesh.appearance.textureIndex = mesh.hasTexture ? static_cast<int>(out_.textures.size()) : -1;
        if (mesh.hasMaterial) out_.materials.push_back(mesh.material);
        if (mesh.hasTexture) out_.textures.push_back(std::move(mesh.texture));
        out_.appearances.push_back(std::move(mesh.appearance));
        out_.shapes.push_back(std::move(mesh.shape));
        return r;
    }

    // The Shape node at this place, converted once per node and Inline
    // chain; -1 when it is dropped (with a note).
    int convert(const Node& shape, const Frame& frame, bool inLink)
    {
        // The frame is not part of the key: a Shape used under two Transforms is converted once
        // and yields two uses with different places.
        const auto key = std::make_pair(frame.scope ? frame.scope->id : 0, &shape);
        auto found = convertedIndex_.find(key);
        if (found != convertedIndex_.end()) return found->second;
        const std::string& url = frame.scope ? frame.scope->url : out_.url;
        ShapedMesh mesh;
        if (withGeometry_) {
            // Leaves the directory with its slash: "/a/b.wrl" gives "/a/". Without a slash
            // find_last_of returns npos, npos + 1 wraps to 0, and the directory is empty. The work
            // allowance goes in by pointer, so the shapes of a load draw on one budget.
            const ShapingContext context{url.substr(0, url.find_last_of("/\\") + 1), inLink, &work_};
            std::string dropped;
            if (!shapeMesh(shape, context, mesh, dropped, out_.notes)) {
                note(vrml::describe(shape.file, shape.pos,
                                    "Node is inconvertible and removed from the scene graph (" + dropped + ")"));
                // The failure is cached too, so a dropped shape that is used many times is tried
                // and noted once.
                return convertedIndex_[key] = -1;
            }
        } else if (const NodePtr g = firstNode(shape, "geometry")) {
            // Without geometry the arrays stay unfilled and just the kind of primitive is
            // recorded.
            mesh.shape.primitive = primitiveOf(g->type);
        }
        // Tested before the push, so at most 32767 shapes are kept and the highest index is 32766.
        if (converted_.size() >= kMaxShapes) fail(shape, shape.pos, "the model has more than 32767 shapes");
        const AppearanceDescription& a = mesh.appearance;
        geometryBytes_ += sizeof(float) * (mesh.shape.vertices.size() + a.normals.size() + a.colors.size() +
                                           a.textureCoordinate.size()) +
                          sizeof(int) * (mesh.shape.triangles.size() + a.normalIndices.size() + a.colorIndices.size() +
                                         a.textureCoordIndices.size()) +
                          mesh.texture.image.size();
        if (geometryBytes_ > kMaxGeometryBytes) fail(shape, shape.pos, "the model's geometry is too large");
        mesh.shape.url = url;
        converted_.push_back(std::move(mesh));
        return convertedIndex_[key] = static_cast<int>(converted_.size() - 1);
    }

    static ShapeDescription::Primitive primitiveOf(const std::string& type)
    {
        if (type == "Box") return ShapeDescription::BOX;
        if (type == "Cylinder") return ShapeDescription::CYLINDER;
        if (type == "Cone") return ShapeDescription::CONE;
        if (type == "Sphere") return ShapeDescription::SPHERE;
        return ShapeDescription::MESH;
    }

    // A plain scene: one fixed "root" link holding every shape in the root frame.
    void readScene(const std::string& reason)
    {
        ModelDescription scene;
        scene.url = out_.url;
        // Taken from the parsed scene again, not from out_, so notes written during an abandoned
        // body walk disappear along with its links and name.
        scene.notes = scene_.notes;
        scene.inlinedFiles = out_.inlinedFiles;
        scene.fallbackReason = reason;
        out_ = std::move(scene);
        // An abandoned body walk can stop anywhere, leaving owners, caches and scopes half filled.
        // Stale entries would give wrong shape numbers, so they are cleared together and the
        // single link gets its parallel entries.
        owners_.assign(1, ShapeOwner());
        sensorOwners_.assign(1, {});
        hwcOwners_.clear();
        shapeIndex_.clear();
        converted_.clear();
        convertedIndex_.clear();
        scopes_.clear();
        scopeIds_.clear();
        geometryBytes_ = 0;
        // The abandoned walk may have drawn on the allowance; the scene starts with a full one.
        work_ = triangulation::kEarClippingWork;
        LinkDescription root;
        root.name = "root";
        root.jointType = "fixed";
        out_.links.push_back(root);
        for (const NodePtr& n : scene_.roots) collectShapes(n, Frame(), owners_[0], true);
        numberShapes(0);
    }

    struct HwcShapes
    {
        int link;
        std::size_t index;
        ShapeOwner owner;
    };

    // A reference, not a copy: the maps below also hold addresses of nodes in this scene.
    const vrml::Scene& scene_;
    const bool withGeometry_;
    ModelDescription out_;
    std::vector<ShapeOwner> owners_;                           // per link
    std::vector<std::vector<ShapeOwner> > sensorOwners_;       // per link, per sensor
    std::vector<HwcShapes> hwcOwners_;
    std::deque<InlineScope> scopes_;                           // stable addresses
    std::map<std::pair<int, const Node*>, std::size_t> scopeIds_;   // (outer scope, Inline) -> into scopes_
    std::vector<ShapedMesh> converted_;                        // each Shape node per Inline chain, kept ones
    std::map<std::pair<int, const Node*>, int> convertedIndex_;   // (scope, Shape) -> into converted_, -1 dropped
    std::map<int, int> shapeIndex_;                            // converted_ -> out_.shapes
    std::size_t geometryBytes_ = 0;
    long work_ = triangulation::kEarClippingWork;
    std::set<std::string> linkNames_;
    std::map<int, std::string> jointIds_;
    std::set<std::string> sensorIds_;
    // Not reset by readScene(), so a body walk and the scene walk after it share one limit.
    long visits_ = 0;
};

} // namespace

// An empty url stands for the file the scene was parsed from. The url also gives the directory
// handed to the mesh shaping for shapes of the main file.
ModelDescription describeModel(const vrml::Scene& scene, bool withGeometry, const std::string& url)
{
    return Describer(scene, url.empty() ? scene.file : url, withGeometry).run();
}

ModelDescription describeScene(const vrml::Scene& scene, const std::string& url)
{
    return Describer(scene, url.empty() ? scene.file : url, true).runScene();
}

bool readModelFile(const std::string& path, ModelDescription& out, std::string* error, bool withGeometry)
{
    try {
        // The parsed scene is a temporary that lives to the end of this statement, long enough for
        // the Describer that refers to it. Building into a local first leaves out untouched when
        // something throws.
        ModelDescription model = describeModel(vrml::parseFile(path), withGeometry);
        out = std::move(model);
        return true;
    } catch (const std::exception& e) {
        // error may be null when the caller has no use for the text. Exceptions not derived from
        // std::exception pass through to the caller.
        if (error) *error = e.what();
        return false;
    }
}

} // namespace hrp
