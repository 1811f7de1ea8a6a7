/*
 * Turns a parsed VRML scene into a ModelDescription, as one body when the scene fits the Humanoid
 * convention and otherwise as a single fixed link holding its shapes. Small field readers check
 * the values of a node and supply defaults, and Frame accumulates the Transforms between an owner
 * and what is mounted on it. Describer works in two passes: walking the Joints fills the links and
 * gathers shape uses per owner, then numberShapes turns those uses into indexed shapes,
 * appearances, materials and textures. The second pass must follow the complete walk, because
 * shapes are numbered children first. A NotABody thrown during the walk discards the half-built
 * body and starts the plain scene, while a vrml::Error ends the read.
 */
#include <hrpVrml/ModelReader.h>

#include <hrpVrml/Triangulation.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <map>
#include <set>

namespace hrp {

namespace {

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

// Errors name the place, never the text found there.
[[noreturn]] void fail(const Node& node, const vrml::Position& pos, const std::string& message)
{
    throw vrml::Error(vrml::describe(node.file, pos, message));
}

// Errors in the values of a body's links, worded as the standard loader words them.
[[noreturn]] void failLinkValue(const std::string& message)
{
    // Carries no file or line, unlike fail(), so the message is all the caller gets to locate the
    // value.
    throw vrml::Error("Unnamed JointNode: " + message);
}

// A file that is VRML but not a body: read as a plain scene instead.
struct NotABody
{
    // Ends up as fallbackReason. The struct does not derive from std::exception, so it is caught
    // by its own type in Describer::run() and not by handlers for errors.
    std::string reason;
};

// Returns null when the field is absent, so that callers can apply their default; a present field
// must hold exactly count numbers and nothing else. Brackets are not looked at, so [1 2 3] passes
// as a vector. Values may still be NaN or infinite, which callers that care rule out with
// requireFinite.
const FieldValue* numbersOf(const Node& node, const char* name, std::size_t count)
{
    const FieldValue* f = node.field(name);
    if (!f) return nullptr;
    if (f->numbers.size() != count || !f->strings.empty() || !f->bools.empty() || !f->nodes.empty()) {
        // Counts above 3 are the rotations (4) and the inertia matrix (9); they get the message
        // without a position.
        if (count > 3) failLinkValue("illegal size of a matrix field");
        fail(node, f->pos, "illegal " + std::string(count == 1 ? "number" : "vector") + " value");
    }
    return f;
}

// Kept apart from numbersOf because colours and geometry accept non-finite values while
// placements, masses and joint data do not.
void requireFinite(const Node& node, const FieldValue& f)
{
    for (double x : f.numbers)
        if (!std::isfinite(x)) fail(node, f.pos, "illegal float value");
}

double numberField(const Node& node, const char* name, double fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    if (!f) return fallback;
    requireFinite(node, *f);
    return f->numbers[0];
}

// Geometry may hold any float, NaN included: it is passed on as written.
double geometryNumber(const Node& node, const char* name, double fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    return f ? f->numbers[0] : fallback;
}

int integerField(const Node& node, const char* name, int fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    if (!f) return fallback;
    double x = f->numbers[0];
    // This test also covers non-finite input: NaN differs from itself and so fails the first
    // comparison, and infinity fails the second. The cast below therefore gets a whole number
    // within the range of int.
    if (x != std::trunc(x) || std::fabs(x) > 2147483647.0) fail(node, f->pos, "illegal integer value");
    return static_cast<int>(x);
}

int idField(const Node& node, const char* name)
{
    const int id = integerField(node, name, -1);
    // The field can be dereferenced for its position here, because an absent field gives -1, which
    // passes the range check.
    if (id < -1 || id > kMaxId)
        fail(node, node.field(name)->pos, std::string(name) + " out of range (-1, or 0 to 32767)");
    return id;
}

bool boolField(const Node& node, const char* name, bool fallback)
{
    const FieldValue* f = node.field(name);
    if (!f) return fallback;
    // Only a single bare value is accepted; a list is refused even if it holds just one entry.
    if (f->bools.size() != 1 || f->bracketed) fail(node, f->pos, "illegal boolean value");
    return f->bools[0];
}

Vector3d vectorField(const Node& node, const char* name, const Vector3d& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    if (!f) return fallback;
    requireFinite(node, *f);
    return Vector3d(f->numbers[0], f->numbers[1], f->numbers[2]);
}

Vec3 vec3(const Vector3d& v) { return Vec3{{v[0], v[1], v[2]}}; }

std::array<float, 3> colorField(const Node& node, const char* name, const std::array<float, 3>& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    if (!f) return fallback;
    return std::array<float, 3>{{static_cast<float>(f->numbers[0]), static_cast<float>(f->numbers[1]),
                                 static_cast<float>(f->numbers[2])}};
}

// SFRotation as axis-angle with the axis normalised; a zero axis is an error.
AxisAngle axisAngleField(const Node& node, const char* name)
{
    const FieldValue* f = numbersOf(node, name, 4);
    if (!f) return AxisAngle{{0, 0, 1, 0}};
    requireFinite(node, *f);
    Vector3d axis(f->numbers[0], f->numbers[1], f->numbers[2]);
    // The axis is checked even when the angle is 0, so a rotation written as 0 0 0 0 is an error
    // and not the identity.
    const double norm = axis.norm();
    if (!(norm > 0.0)) fail(node, f->pos, "zero rotation axis");
    axis /= norm;
    return AxisAngle{{axis[0], axis[1], axis[2], f->numbers[3]}};
}

Matrix3d matrixOf(const AxisAngle& r)
{
    // An angle of exactly 0 gives the exact identity, which transformFrame relies on when it
    // compares the rotation with Identity() to decide whether a Transform moves its children.
    if (r[3] == 0.0) return Matrix3d::Identity();
    return Eigen::AngleAxisd(r[3], Vector3d(r[0], r[1], r[2])).toRotationMatrix();
}

std::string stringField(const Node& node, const char* name, const std::string& fallback)
{
    const FieldValue* f = node.field(name);
    if (!f) return fallback;
    if (f->strings.size() != 1 || f->bracketed) fail(node, f->pos, "illegal string value");
    return f->strings[0];
}

std::vector<std::string> stringList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->numbers.empty() || !f->bools.empty() || !f->nodes.empty()) fail(node, f->pos, "illegal string value");
    return f->strings;
}

std::vector<double> numberList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->strings.empty() || !f->bools.empty() || !f->nodes.empty()) fail(node, f->pos, "illegal float value");
    return f->numbers;
}

// Reads whole numbers from -1 upwards, where -1 is the polygon end mark of index lists. An absent
// field gives an empty list; f is then null but is not used, as the loop has nothing to run over.
std::vector<int> indexList(const Node& node, const char* name)
{
    std::vector<int> out;
    const FieldValue* f = node.field(name);
    for (double x : numberList(node, name)) {
        if (x != std::trunc(x) || x < -1.0 || x > 2147483647.0) fail(node, f->pos, "illegal integer value");
        out.push_back(static_cast<int>(x));
    }
    return out;
}

std::vector<NodePtr> nodeList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->numbers.empty() || !f->strings.empty() || !f->bools.empty()) fail(node, f->pos, "illegal node value");
    return f->nodes;
}

// Gives null for an absent field, an empty list and a NULL entry alike, so callers need a single
// test. Further nodes in the field are ignored.
NodePtr firstNode(const Node& node, const char* name)
{
    std::vector<NodePtr> nodes = nodeList(node, name);
    return nodes.empty() ? nullptr : nodes[0];
}

// Affine frame of a node relative to the frame of its owner (Joint, sensor).
struct Frame
{
    Matrix3d linear = Matrix3d::Identity();
    Vector3d translation = Vector3d::Zero();
    // Follows the fields of the Transforms and not their product: two Transforms that cancel each
    // other still count as moved. Joints and sensors are refused under such a frame.
    bool moved = false;     // some enclosing Transform is not the identity
    bool scaled = false;    // some enclosing Transform scales
    int inlineIndex = -1;   // innermost Inline met, in the owner's inlinedMatrices

    // Appends a child placement on the right: a point x of the child lands at linear * (l * x + t)
    // + translation. The flags and the Inline index are copied unchanged, so a caller that moves
    // or scales must update them itself.
    Frame then(const Matrix3d& l, const Vector3d& t) const
    {
        Frame f = *this;
        f.translation = linear * t + translation;
        f.linear = linear * l;
        return f;
    }

    Transform34 matrix() const
    {
        Transform34 m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[4 * r + c] = linear(r, c);
            // The translation takes the fourth place of each row, that is elements 3, 7 and 11.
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
    // The transpose stands for the inverse of the scale orientation, which holds because it is a
    // pure rotation. The explicit Matrix3d evaluates the product, so both branches of the
    // conditional have the same type.
    const Matrix3d linear = scales ? Matrix3d(r * so * scale.asDiagonal() * so.transpose()) : r;
    // Keeps the centre fixed apart from t. With t = 0, center (1, 0, 0) and a quarter turn about
    // z, linear * center is (0, 1, 0), so the translation is (1, -1, 0) and the point (1, 0, 0)
    // maps to itself.
    const Vector3d translation = t + center - linear * center;
    Frame inner = frame.then(linear, translation);
    inner.scaled = frame.scaled || scales;
    // The centre needs no test of its own: without a rotation or scale it cancels out of the
    // translation. A scaleOrientation without a scale likewise has no effect.
    inner.moved = frame.moved || scales || t != Vector3d::Zero() || r != Matrix3d::Identity();
    return inner;
}

// A node placed by translation and rotation fields (Joint, sensor, component).
Frame placedFrame(const Node& node, const Frame& frame)
{
    // Leaves moved and scaled as they were, although the node may shift its children. Its users
    // take only the placement from the result and do not test those flags.
    return frame.then(matrixOf(axisAngleField(node, "rotation")), vectorField(node, "translation", Vector3d::Zero()));
}

const std::map<std::string, std::string>& sensorTypes()
{
    // Serves both as the test for a sensor node, through count(), and as the translation to the
    // type name stored in SensorDescription, through at(). A new sensor type also needs its
    // specValues filled in readSensor.
    static const std::map<std::string, std::string> types = {
        {"ForceSensor", "Force"}, {"Gyro", "RateGyro"}, {"AccelerationSensor", "Acceleration"},
        {"VisionSensor", "Vision"}, {"RangeSensor", "Range"}};
    return types;
}

bool isGroupingNode(const std::string& type)
{
    // Transform is left out on purpose: it goes through the same kind of walk but needs a new
    // frame, so callers handle it separately.
    return type == "Group" || type == "Anchor" || type == "Billboard" || type == "Collision" || type == "Switch" ||
           type == "LOD";
}

// Children of a grouping node (Switch: choice, LOD: level).
std::vector<NodePtr> groupChildren(const Node& node)
{
    // The alternatives are returned together, without regard to which one a viewer would show, so
    // the shapes of every choice or level become part of the model.
    if (node.type == "Switch") return nodeList(node, "choice");
    if (node.type == "LOD") return nodeList(node, "level");
    return nodeList(node, "children");
}

// A Shape met while walking, with its place relative to its owner.
struct ShapeUse
{
    // Points into the parsed scene, which must outlive the Describer. A shape placed several times
    // through USE gives several entries with the same pointer and different frames.
    const Node* shape;
    Frame frame;
};

// Shapes and Inline frames gathered for one owner (link, sensor, component).
struct ShapeOwner
{
    std::vector<ShapeUse> uses;
    std::vector<Transform34> inlined;
};

struct SegmentMass
{
    // Unlike SegmentDescription, which keeps the values as written, this holds them already moved
    // to the Joint frame, ready to be summed by combineSegments.
    double mass;
    Vector3d com;       // Joint frame
    Matrix3d inertia;   // Joint frame axes
};

// Good for one run() or runScene(), since both move the result out. While links are being read,
// the vectors in out_ grow during the recursion, so code here keeps indices across calls that
// visit children, not references.
class Describer
{
public:
    Describer(const vrml::Scene& scene, const std::string& url, bool withGeometry)
        : scene_(scene), withGeometry_(withGeometry)
    {
        out_.url = url;
        // The parser's notes come first; those of this reader are appended to them.
        out_.notes = scene.notes;
        out_.inlinedFiles = scene.inlinedFiles;
    }

    ModelDescription run()
    {
        try {
            readBody();
        } catch (const NotABody& reason) {
            // What readBody has stored so far is dropped by readScene, except for the notes. A
            // vrml::Error is not caught here, so a bad value in a body fails the read instead of
            // turning the file into a plain scene.
            readScene(reason.reason);
        }
        return std::move(out_);
    }

    // Every shape of the file in its root frame, for a plain scene.
    ModelDescription runScene()
    {
        // An empty reason marks a scene that was asked for, as opposed to one used as a fallback.
        readScene("");
        return std::move(out_);
    }

private:
    void readBody()
    {
        // A Humanoid reached twice, for example through USE, counts as two and makes the file a
        // plain scene.
        std::vector<NodePtr> humanoids;
        for (const NodePtr& n : scene_.roots) findTop(n, humanoids);
        if (humanoids.empty()) throw NotABody{"no Humanoid node in the model"};
        if (humanoids.size() > 1) throw NotABody{"more than one Humanoid node in the model"};
        const Node& h = *humanoids[0];
        out_.name = h.defName;
        out_.info = stringList(h, "info");
        std::vector<NodePtr> body;
        // Only Joints directly in the field count. One wrapped in a Transform, Group or Inline is
        // not looked for, and other node types beside the Joint are skipped.
        for (const NodePtr& n : nodeList(h, "humanoidBody"))
            if (n && n->type == "Joint") body.push_back(n);
        if (body.size() != 1) throw NotABody{"humanoidBody does not hold exactly one Joint"};
        readJoint(*body[0], -1);
        // Must wait until the whole tree is read: the numbering follows the finished child lists
        // and starts with the deepest links.
        numberShapes(0);
        for (const NodePtr& n : scene_.roots) findExtraJoints(n);
    }

    // Humanoids at scene level (also through grouping nodes and Inline).
    void findTop(const NodePtr& n, std::vector<NodePtr>& humanoids)
    {
        if (!n) return;
        count(*n);
        if (n->type == "Humanoid") humanoids.push_back(n);
        else if (n->type == "Inline") for (const NodePtr& c : n->inlined) findTop(c, humanoids);
        else if (isGroupingNode(n->type) || n->type == "Transform")
            for (const NodePtr& c : groupChildren(*n)) findTop(c, humanoids);
    }

    void findExtraJoints(const NodePtr& n)
    {
        // Visits are not counted here. This walk takes the same paths as findTop, which has
        // already been through them within the limit.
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
        // The link names are stored as written and are not looked up among the links, so a name
        // without a matching Joint passes.
        j.link[0] = stringField(node, "link1Name", "");
        j.link[1] = stringField(node, "link2Name", "");
        j.point[0] = vec3(vectorField(node, "link1LocalPos", Vector3d::Zero()));
        j.point[1] = vec3(vectorField(node, "link2LocalPos", Vector3d::Zero()));
        out_.extraJoints.push_back(j);
    }

    void count(const Node& node)
    {
        // The total runs on through the search for Humanoids, the walk of the body and a fallback
        // to the plain scene, so all of them share one limit. Shared nodes count once for each
        // path that reaches them.
        if (++visits_ > kMaxVisits) fail(node, node.pos, "the model tree is too large");
    }

    void note(const std::string& line) { out_.notes.push_back(line); }

    void readJoint(const Node& node, int parent)
    {
        count(node);
        // Taking the index before any child is read gives depth-first preorder, so a parent's
        // index is always lower than its children's.
        const int index = static_cast<int>(out_.links.size());
        // links, owners_ and sensorOwners_ are addressed by the same link index and must grow
        // together.
        out_.links.emplace_back();
        owners_.emplace_back();
        sensorOwners_.emplace_back();
        {
            // The reference lives in a block of its own, because visiting the children below can
            // add links and move the vector's storage. After the block the link is looked up by
            // index again.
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
        // Local to this Joint, so a child Joint's mass goes to the child's link and not to this
        // one, even when the child is written inside one of this Joint's Segments.
        std::vector<SegmentMass> segments;
        // A fresh Frame makes everything below relative to this Joint; its own translation and
        // rotation are already in the link.
        for (const NodePtr& child : nodeList(node, "children")) visit(child, index, Frame(), segments, nullptr);
        combineSegments(out_.links[index], segments);
        // Reached for a Joint without Segments as well as for one whose Segment masses add up to
        // 0. It leaves only a note and the link is kept.
        if (out_.links[index].mass == 0.0)
            note("Warning: Mass is zero. " + out_.name + "M " + out_.links[index].name + "L");
    }

    // Doubtful but loadable: one note naming the model and the node.
    void checkNames(const Node& node, const LinkDescription& link)
    {
        // With an empty message, describe() gives just the place, which is appended to the notes
        // below.
        const std::string where = vrml::describe(node.file, node.pos, "");
        if (link.name.empty()) note("model " + out_.name + ": a Joint without a DEF name" + where);
        else if (!linkNames_.insert(link.name).second)
            note("model " + out_.name + ": a second Joint named " + link.name + where);
        if (link.jointId >= 0) {
            // emplace keeps the first owner of an id, so with three Joints sharing one id both
            // later notes name the first Joint.
            auto seen = jointIds_.emplace(link.jointId, link.name);
            if (!seen.second)
                note("model " + out_.name + ": Joint " + link.name + " has the jointId " + std::to_string(link.jointId) +
                     " of Joint " + seen.first->second + where);
        }
    }

    Vec3 jointAxis(const Node& node)
    {
        const FieldValue* f = node.field("jointAxis");
        if (!f) return Vec3{{0, 0, 1}};
        // The axis may also be written as a letter. An unknown string gives a zero axis and no
        // error, while a vector is passed on without being normalised.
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
        std::vector<double> values = numberList(node, name);
        // NaN is refused because it cannot be compared with a joint value, but infinities pass.
        // The number of values and their order are left unchecked.
        for (double x : values)
            if (std::isnan(x)) fail(node, node.field(name)->pos, "illegal float value");
        return values;
    }

    // Segments add up: total mass, mass-weighted centre, and inertias moved to
    // that centre (parallel axes).
    static void combineSegments(LinkDescription& link, const std::vector<SegmentMass>& segments)
    {
        // The link then keeps its defaults: mass 0, centre at the Joint origin and a zero inertia.
        if (segments.empty()) return;
        double mass = 0.0;
        Vector3d moment = Vector3d::Zero();
        for (const SegmentMass& s : segments) {
            mass += s.mass;
            moment += s.mass * s.com;
        }
        // A single Segment's centre is taken directly, so it keeps its exact value and also holds
        // for a mass of 0. With several Segments, a total that is not positive cannot be divided
        // by, and the first Segment's centre stands in.
        const Vector3d com = segments.size() == 1 ? segments[0].com
                                                  : mass > 0.0 ? Vector3d(moment / mass) : segments[0].com;
        Matrix3d inertia = Matrix3d::Zero();
        if (segments.size() == 1) {
            inertia = segments[0].inertia;
        } else {
            for (const SegmentMass& s : segments) {
                // For masses 1 and 3 at x = 0 and x = 4 the centre is 12 / 4 = 3, so d is -3 and
                // 1. The shift then adds 1 * 9 + 3 * 1 = 12 about y and about z, and nothing about
                // x.
                const Vector3d d = s.com - com;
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
        const std::string& type = node.type;
        if (type == "Joint") {
            // A link's place is stored as the Joint's own translation and rotation in the parent
            // Joint frame, so the offset of a Transform in between would be lost. A Transform that
            // leaves its children in place is accepted.
            if (frame.moved) throw NotABody{"a Joint inside a Transform that moves it"};
            readJoint(node, link);
        } else if (type == "Segment") {
            readSegment(node, link, frame, segments);
        } else if (sensorTypes().count(type)) {
            if (frame.moved) throw NotABody{"a sensor inside a Transform that moves it"};
            readSensor(node, link);
        } else if (type == "HardwareComponent") {
            readHardwareComponent(node, link, frame);
        } else if (type == "PointLight" || type == "DirectionalLight" || type == "SpotLight") {
            readLight(node, link, frame);
        } else if (type == "Transform") {
            const Frame inner = transformFrame(node, frame);
            // The Segment pointer is handed on through Transform, grouping and Inline nodes, so
            // shapes nested deeper still count as the Segment's.
            for (const NodePtr& child : nodeList(node, "children")) visit(child, link, inner, segments, segment);
        } else if (isGroupingNode(type)) {
            for (const NodePtr& child : groupChildren(node)) visit(child, link, frame, segments, segment);
        } else if (type == "Inline") {
            const Frame inner = enterInline(owners_[link], frame);
            for (const NodePtr& child : node.inlined) visit(child, link, inner, segments, segment);
        } else if (type == "Shape") {
            // The size before the push is the position the shape is about to take. numberShapes
            // copies the uses into the link's shapes in the same order, which keeps these
            // positions valid.
            if (segment) segment->shapePositions.push_back(static_cast<int>(owners_[link].uses.size()));
            owners_[link].uses.push_back(ShapeUse{&node, frame});
        }
        // Everything else (viewpoints, scripts, sensors of the scene) has no part in the model.
    }

    Frame enterInline(ShapeOwner& owner, const Frame& frame)
    {
        Frame inner = frame;
        // Shapes refer to the innermost Inline only: a nested Inline replaces the index, and its
        // matrix already contains the outer frames because it is measured from the owner.
        inner.inlineIndex = static_cast<int>(owner.inlined.size());
        owner.inlined.push_back(frame.matrix());
        return inner;
    }

    void readSegment(const Node& node, int link, const Frame& frame, std::vector<SegmentMass>& segments)
    {
        // The inertia below is turned as R * I * R^T, which is right for a rotation but not for a
        // scaled frame. This is an error and not a NotABody, so the file is not read as a plain
        // scene either.
        if (frame.scaled) fail(node, node.pos, "Segment inside a scaling Transform");
        SegmentDescription d;
        d.name = node.defName;
        d.mass = numberField(node, "mass", 0.0);
        d.centerOfMass = vec3(vectorField(node, "centerOfMass", Vector3d::Zero()));
        // Without the field the inertia stays at the identity matrix set by SegmentDescription,
        // not at zero.
        if (const FieldValue* f = numbersOf(node, "momentsOfInertia", 9)) {
            requireFinite(node, *f);
            for (int i = 0; i < 9; ++i) d.inertia[i] = f->numbers[i];
        }
        d.transform = frame.matrix();
        const Matrix3d inertia = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> >(d.inertia.data());
        SegmentMass s;
        s.mass = d.mass;
        s.com = frame.linear * Vector3d(d.centerOfMass[0], d.centerOfMass[1], d.centerOfMass[2]) + frame.translation;
        // An unmoved Segment keeps its numbers exactly as written, without passing through a
        // matrix product.
        s.inertia = frame.moved ? Matrix3d(frame.linear * inertia * frame.linear.transpose()) : inertia;
        segments.push_back(s);
        // The segment is stored before its children add their shape positions.
        std::vector<SegmentDescription>& list = out_.links[link].segments;
        list.push_back(d);
        const std::size_t at = list.size() - 1;
        // Children get a pointer to this local copy. A nested Segment or a Joint inside this one
        // can enlarge the segment list or the list of links, which would leave a pointer into
        // either dangling. The positions gathered in the copy are written back through fresh
        // lookups.
        SegmentDescription current = list[at];
        for (const NodePtr& child : nodeList(node, "children")) visit(child, link, frame, segments, &current);
        out_.links[link].segments[at].shapePositions = current.shapePositions;
    }

    void readSensor(const Node& node, int link)
    {
        SensorDescription s;
        s.type = sensorTypes().at(node.type);
        s.name = node.defName;
        s.id = idField(node, "sensorId");
        s.translation = vec3(vectorField(node, "translation", Vector3d::Zero()));
        s.rotation = axisAngleField(node, "rotation");
        // Appends exactly n values, with -1 standing for each one not given, so later values keep
        // their places. A force sensor without maxForce and with maxTorque 1 2 3 gets -1 -1 -1 1 2
        // 3.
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
            int code = -1;
            // The position in the table is the image type code that goes into specValues, so the
            // order of the names matters.
            for (int i = 0; i < 6; ++i)
                if (imageType == imageTypes[i]) code = i;
            if (code < 0) failLinkValue(out_.name + ": Sensor node has unkown type string");
            // Readers of specValues go by position, so this order has to match the one documented
            // at SensorDescription.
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
        // Ids only need to be distinct within one type: Force 0 and Vision 0 may exist side by
        // side. A repeat is noted but both sensors are kept, and sensors without an id are not
        // compared.
        if (s.id >= 0 && !sensorIds_.insert(s.type + "/" + std::to_string(s.id)).second)
            note("model " + out_.name + ": a second " + s.type + " sensor with sensorId " + std::to_string(s.id) +
                 vrml::describe(node.file, node.pos, ""));
        out_.links[link].sensors.push_back(s);
        // Sensor shapes are numbered after the link's own; keep them apart until then.
        ShapeOwner owner;
        for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, Frame(), owner);
        // Pushed even when it holds no shapes, because numberShapes pairs this list with the
        // link's sensors by position.
        sensorOwners_[link].push_back(owner);
    }

    void readHardwareComponent(const Node& node, int link, const Frame& frame)
    {
        HwcDescription h;
        h.name = node.defName;
        // Read without the 16-bit range check that idField applies to joints and sensors.
        h.id = integerField(node, "id", -1);
        // A component may sit inside a Transform that moves it, unlike a sensor, because the
        // enclosing frame is folded into its own placement here.
        const Frame placed = placedFrame(node, frame);
        h.translation = vec3(placed.translation);
        // The rotation is recovered from the combined matrix, so its axis and angle can differ in
        // form from those written in the file while describing the same turn.
        const Eigen::AngleAxisd r(placed.linear);
        h.rotation = AxisAngle{{r.axis()[0], r.axis()[1], r.axis()[2], r.angle()}};
        h.url = stringField(node, "url", "");
        out_.links[link].hwcs.push_back(h);
        ShapeOwner owner;
        for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, Frame(), owner);
        // Names the component by link and position, not by address, since both vectors may still
        // grow before the shapes are numbered.
        hwcOwners_.push_back(HwcShapes{link, out_.links[link].hwcs.size() - 1, owner});
    }

    void readLight(const Node& node, int link, const Frame& frame)
    {
        LightDescription l;
        l.name = node.defName;
        // location and direction below stay in the light's own frame as written; this transform is
        // what takes them to the Joint frame.
        l.transform = frame.matrix();
        l.ambientIntensity = numberField(node, "ambientIntensity", 0.0);
        l.color = vec3(vectorField(node, "color", Vector3d::Ones()));
        l.intensity = numberField(node, "intensity", 1.0);
        l.on = boolField(node, "on", true);
        if (node.type == "DirectionalLight") {
            l.type = LightDescription::DIRECTIONAL;
            l.direction = vec3(vectorField(node, "direction", Vector3d(0, 0, -1)));
        } else {
            // A point light stores no direction or cone, and a directional light no attenuation,
            // location or radius; those members keep their defaults.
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
            // Only the use is recorded. The Shape itself is converted in reference(), once its
            // number is due.
            owner.uses.push_back(ShapeUse{&node, frame});
        } else if (type == "Transform") {
            const Frame inner = transformFrame(node, frame);
            for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, inner, owner, wholeScene);
        } else if (isGroupingNode(type) || (wholeScene && type == "Segment")) {
            for (const NodePtr& child : groupChildren(node)) collectShapes(child, frame, owner, wholeScene);
        } else if (type == "Inline") {
            const Frame inner = enterInline(owner, frame);
            for (const NodePtr& child : node.inlined) collectShapes(child, inner, owner, wholeScene);
        } else if (wholeScene && type == "Humanoid") {
            for (const NodePtr& child : nodeList(node, "humanoidBody")) collectShapes(child, frame, owner, wholeScene);
        } else if (wholeScene && (type == "Joint" || sensorTypes().count(type) || type == "HardwareComponent")) {
            // Places the node by its translation and rotation fields alone. jointValue is not
            // applied, so an articulated model appears in a plain scene with its joints at zero.
            const Frame inner = placedFrame(node, frame);
            for (const NodePtr& child : nodeList(node, "children")) collectShapes(child, inner, owner, wholeScene);
        }
    }

    // Shape numbers, link by link in post-order: a link's descendants first,
    // then its own shapes, then its sensors' shapes.
    void numberShapes(int link)
    {
        // For a chain of links 0, 1, 2 with one distinct shape each, link 2 gets shape 0, link 1
        // shape 1 and the root shape 2. The order decides the indices that references carry, so
        // changing it renumbers the shapes.
        for (int child : out_.links[link].children) numberShapes(child);
        // The reference is held through the rest of the method, which is possible because no links
        // are added in this pass.
        LinkDescription& l = out_.links[link];
        for (const ShapeUse& use : owners_[link].uses) l.shapes.push_back(reference(use));
        l.inlinedMatrices = owners_[link].inlined;
        for (std::size_t s = 0; s < l.sensors.size(); ++s) {
            for (const ShapeUse& use : sensorOwners_[link][s].uses) l.sensors[s].shapes.push_back(reference(use));
            l.sensors[s].inlinedMatrices = sensorOwners_[link][s].inlined;
        }
        // The root comes last in post-order, so the components' shapes are numbered once, after
        // those of all links and sensors.
        if (link == 0) {
            for (const HwcShapes& h : hwcOwners_) {
                HwcDescription& hwc = out_.links[h.link].hwcs[h.index];
                for (const ShapeUse& use : h.owner.uses) hwc.shapes.push_back(reference(use));
                hwc.inlinedMatrices = h.owner.inlined;
            }
        }
        // Only the link's own shapes count, not those of its sensors or components. A shape used
        // twice by the link is counted twice, and without geometry the sum is 0.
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
        // A binary tree with n leaves has n - 1 inner boxes. Five triangles give 9 boxes; the loop
        // below stops at height 3, since 8 is the first power of two not below 5, and the depth
        // becomes 4. One triangle gives one box and depth 1.
        boxes = 2 * triangles - 1;
        int height = 0;
        while ((1 << height) < triangles) ++height;
        depth = height + 1;
    }

    ShapeReference reference(const ShapeUse& use)
    {
        ShapeReference r;
        r.transform = use.frame.matrix();
        r.inlinedMatrixIndex = use.frame.inlineIndex;
        // Looks shapes up by node address, so a Shape shared through USE is converted once. Each
        // reference still keeps its own transform and Inline index.
        auto found = shapeIndex_.find(use.shape);
        if (found != shapeIndex_.end()) {
            r.shapeIndex = found->second;
            return r;
        }
        // The index is fixed before the shape is described and pushed, which is correct as long as
        // describeShape adds nothing to shapes itself.
        r.shapeIndex = static_cast<int>(out_.shapes.size());
        shapeIndex_[use.shape] = r.shapeIndex;
        out_.shapes.push_back(describeShape(*use.shape));
        return r;
    }

    ShapeDescription describeShape(const Node& node)
    {
        ShapeDescription shape;
        // Shapes from the main file report the url the caller chose, and shapes from inlined files
        // report the file they were written in.
        shape.url = node.file == scene_.file ? out_.url : node.file;
        shape.appearanceIndex = static_cast<int>(out_.appearances.size());
        // Every shape gets an appearance of its own, even without an appearance node, because the
        // normals, colours and texture coordinates of its face set are stored there. Sharing
        // happens one level down, at materials and textures.
        out_.appearances.emplace_back();
        // Stays valid while readAppearance runs, since that adds only to materials and textures.
        AppearanceDescription& appearance = out_.appearances.back();
        if (NodePtr a = firstNode(node, "appearance")) readAppearance(*a, appearance);
        NodePtr g = firstNode(node, "geometry");
        if (!g) return shape;
        // Only the kind of primitive is recorded in this case; parameters, vertices and triangles
        // stay empty, and the geometry's fields are not checked.
        if (!withGeometry_) {
            shape.primitive = primitiveOf(g->type);
            return shape;
        }
        readGeometry(*g, shape, out_.appearances[shape.appearanceIndex]);
        return shape;
    }

    static ShapeDescription::Primitive primitiveOf(const std::string& type)
    {
        if (type == "Box") return ShapeDescription::BOX;
        if (type == "Cylinder") return ShapeDescription::CYLINDER;
        if (type == "Cone") return ShapeDescription::CONE;
        if (type == "Sphere") return ShapeDescription::SPHERE;
        return ShapeDescription::MESH;
    }

    void readGeometry(const Node& g, ShapeDescription& shape, AppearanceDescription& appearance)
    {
        shape.primitive = primitiveOf(g.type);
        auto flag = [&](const char* name) { return boolField(g, name, true); };
        if (g.type == "Box") {
            const FieldValue* f = numbersOf(g, "size", 3);
            // The triangulation works with the doubles as read; only the copy kept in parameters
            // is narrowed to float.
            const double x = f ? f->numbers[0] : 2.0, y = f ? f->numbers[1] : 2.0, z = f ? f->numbers[2] : 2.0;
            shape.parameters = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
            triangulation::box(x, y, z, shape);
        } else if (g.type == "Cylinder") {
            const double r = geometryNumber(g, "radius", 1.0), h = geometryNumber(g, "height", 2.0);
            const bool top = flag("top"), bottom = flag("bottom"), side = flag("side");
            shape.parameters = {static_cast<float>(r), static_cast<float>(h), float(top), float(bottom), float(side)};
            triangulation::cylinder(r, h, top, bottom, side, shape);
        } else if (g.type == "Cone") {
            const double r = geometryNumber(g, "bottomRadius", 1.0), h = geometryNumber(g, "height", 2.0);
            const bool bottom = flag("bottom"), side = flag("side");
            shape.parameters = {static_cast<float>(r), static_cast<float>(h), float(bottom), float(side)};
            triangulation::cone(r, h, bottom, side, shape);
        } else if (g.type == "Sphere") {
            const double r = geometryNumber(g, "radius", 1.0);
            shape.parameters = {static_cast<float>(r)};
            triangulation::sphere(r, shape);
        } else if (g.type == "IndexedFaceSet") {
            readFaceSet(g, shape, appearance);
        } else {
            // The shape remains in the list as a mesh without triangles, so the indices of other
            // shapes do not depend on whether its geometry is supported.
            note(vrml::describe(g.file, g.pos, "geometry of this type is not kept"));
        }
    }

    static std::vector<float> floatsOf(const std::vector<double>& values)
    {
        return std::vector<float>(values.begin(), values.end());
    }

    void readFaceSet(const Node& g, ShapeDescription& shape, AppearanceDescription& appearance)
    {
        if (NodePtr coord = firstNode(g, "coord")) shape.vertices = floatsOf(numberList(*coord, "point"));
        const std::size_t vertexCount = shape.vertices.size() / 3;
        if (shape.vertices.size() % 3 != 0) fail(g, g.pos, "Coordinate point needs triples");
        const std::vector<int> coordIndex = indexList(g, "coordIndex");
        // The end mark -1 passes, and lower values were refused by indexList. Without a coord node
        // the vertex count is 0, so any real index fails here.
        for (int i : coordIndex)
            if (i >= static_cast<int>(vertexCount))
                fail(g, g.field("coordIndex")->pos, "coordIndex refers to a vertex that does not exist");
        const triangulation::FaceSetSplit split = triangulation::splitFaces(coordIndex, boolField(g, "ccw", true));
        shape.triangles = split.triangles;
        appearance.solid = boolField(g, "solid", true);
        appearance.creaseAngle = static_cast<float>(geometryNumber(g, "creaseAngle", 0.0));
        // Per-corner or per-face data mapped onto the triangles.
        auto mapIndices = [&](const char* indexName, bool perVertex, std::vector<int>& out) {
            // Take one quad 0 1 2 3, split into corners 0 1 2 and 0 2 3. Per-vertex indices 7 8 9
            // 6 become 7 8 9 7 9 6, and a per-face index 5 becomes 5 5. Without indices,
            // coordIndex or the polygon number is used. Entries beyond the end of a short list
            // give -1.
            std::vector<int> given = indexList(g, indexName);
            if (perVertex) {
                const std::vector<int>& source = given.empty() ? coordIndex : given;
                for (int c : split.cornerOfTriangle) out.push_back(c < static_cast<int>(source.size()) ? source[c] : -1);
            } else {
                for (int f : split.faceOfTriangle)
                    out.push_back(given.empty() ? f : f < static_cast<int>(given.size()) ? given[f] : -1);
            }
        };
        if (NodePtr normal = firstNode(g, "normal")) {
            // Flag and indices are read only when the node is there; otherwise the appearance
            // keeps empty lists and the per-vertex default.
            appearance.normals = floatsOf(numberList(*normal, "vector"));
            appearance.normalPerVertex = boolField(g, "normalPerVertex", true);
            mapIndices("normalIndex", appearance.normalPerVertex, appearance.normalIndices);
        }
        if (NodePtr color = firstNode(g, "color")) {
            appearance.colors = floatsOf(numberList(*color, "color"));
            appearance.colorPerVertex = boolField(g, "colorPerVertex", true);
            mapIndices("colorIndex", appearance.colorPerVertex, appearance.colorIndices);
        }
        if (NodePtr texCoord = firstNode(g, "texCoord")) {
            appearance.textureCoordinate = floatsOf(numberList(*texCoord, "point"));
            // VRML has no per-face switch for texture coordinates, so they are mapped per corner.
            mapIndices("texCoordIndex", true, appearance.textureCoordIndices);
        }
    }

    void readAppearance(const Node& a, AppearanceDescription& appearance)
    {
        if (NodePtr m = firstNode(a, "material")) {
            // A Material node shared by several appearances gets one entry, found by its address.
            auto found = materialIndex_.find(m.get());
            if (found != materialIndex_.end()) {
                appearance.materialIndex = found->second;
            } else {
                MaterialDescription d;
                // The defaults come from the freshly constructed description, so they are defined
                // in one place.
                d.ambientIntensity = static_cast<float>(geometryNumber(*m, "ambientIntensity", d.ambientIntensity));
                d.diffuseColor = colorField(*m, "diffuseColor", d.diffuseColor);
                d.emissiveColor = colorField(*m, "emissiveColor", d.emissiveColor);
                d.shininess = static_cast<float>(geometryNumber(*m, "shininess", d.shininess));
                d.specularColor = colorField(*m, "specularColor", d.specularColor);
                d.transparency = static_cast<float>(geometryNumber(*m, "transparency", d.transparency));
                // The size before the push is the index of the entry added on the next line; the
                // map remembers it for later uses.
                appearance.materialIndex = materialIndex_[m.get()] = static_cast<int>(out_.materials.size());
                out_.materials.push_back(d);
            }
        }
        if (NodePtr t = firstNode(a, "texture")) {
            auto found = textureIndex_.find(t.get());
            if (found != textureIndex_.end()) {
                appearance.textureIndex = found->second;
            } else if (t->type == "ImageTexture") {
                TextureDescription d;
                std::vector<std::string> urls = stringList(*t, "url");
                // Only the first url is kept as an alternative list is not tried, and the image
                // itself is not loaded here.
                if (!urls.empty()) d.url = urls[0];
                d.file = t->file;
                d.repeatS = boolField(*t, "repeatS", true);
                d.repeatT = boolField(*t, "repeatT", true);
                appearance.textureIndex = textureIndex_[t.get()] = static_cast<int>(out_.textures.size());
                out_.textures.push_back(d);
            }
        }
        if (NodePtr tt = firstNode(a, "textureTransform")) readTextureTransform(*tt, appearance.textransformMatrix);
    }

    // Texture coordinates' 3 x 3 homogeneous map: -C * S * R * C * T.
    static void readTextureTransform(const Node& tt, Mat3& out)
    {
        // Reads a two-number field, falling back to (x, y) when it is absent.
        auto pair = [&](const char* name, double x, double y) {
            const FieldValue* f = numbersOf(tt, name, 2);
            return f ? Eigen::Vector2d(f->numbers[0], f->numbers[1]) : Eigen::Vector2d(x, y);
        };
        const Eigen::Vector2d c = pair("center", 0, 0), s = pair("scale", 1, 1), t = pair("translation", 0, 0);
        const double angle = geometryNumber(tt, "rotation", 0.0);
        Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
        auto shift = [](const Eigen::Vector2d& v) {
            Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
            r(0, 2) = v[0];
            r(1, 2) = v[1];
            return r;
        };
        Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
        rotation.topLeftCorner<2, 2>() = Eigen::Rotation2Dd(angle).toRotationMatrix();
        const Eigen::Matrix3d scale = Eigen::Vector3d(s[0], s[1], 1).asDiagonal();
        // The rightmost matrix acts first: translate, add the centre, rotate, scale, subtract the
        // centre. With center (0.5, 0.5) and scale (2, 2) alone, the coordinate (0, 0) goes to
        // 0.5, then 1, then back to 0.5 on both axes.
        m = shift(-c) * scale * rotation * shift(c) * shift(t);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) out[3 * r + k] = m(r, k);
    }

    // A plain scene: one fixed "root" link holding every shape in the root frame.
    void readScene(const std::string& reason)
    {
        // Starting from a new description drops links, shapes and the model name left over from an
        // attempt to read a body, while the url, the notes and the inlined files carry over.
        ModelDescription scene;
        scene.url = out_.url;
        scene.notes = out_.notes;
        scene.inlinedFiles = out_.inlinedFiles;
        scene.fallbackReason = reason;
        out_ = std::move(scene);
        // The owner lists must match the single link created below, because numberShapes indexes
        // them by link.
        owners_.assign(1, ShapeOwner());
        sensorOwners_.assign(1, {});
        hwcOwners_.clear();
        // These maps hold indices into lists that have just been emptied, so keeping them would
        // make references point at entries that no longer exist.
        shapeIndex_.clear();
        materialIndex_.clear();
        textureIndex_.clear();
        LinkDescription root;
        root.name = "root";
        root.jointType = "fixed";
        out_.links.push_back(root);
        // All root nodes share one owner, so every shape is placed relative to the scene's root
        // frame.
        for (const NodePtr& n : scene_.roots) collectShapes(n, Frame(), owners_[0], true);
        numberShapes(0);
    }

    struct HwcShapes
    {
        int link;
        std::size_t index;
        ShapeOwner owner;
    };

    // Held by reference: the scene must stay alive until the run has finished, as the shape uses
    // and the maps below point at its nodes.
    const vrml::Scene& scene_;
    const bool withGeometry_;
    ModelDescription out_;
    std::vector<ShapeOwner> owners_;                           // per link
    std::vector<std::vector<ShapeOwner> > sensorOwners_;       // per link, per sensor
    std::vector<HwcShapes> hwcOwners_;
    // From a node's address to its index in the matching list of out_. Entries are added together
    // with the list entry.
    std::map<const Node*, int> shapeIndex_;
    std::map<const Node*, int> materialIndex_;
    std::map<const Node*, int> textureIndex_;
    // This and the next two serve only to detect repeats for the notes; the description itself
    // does not depend on them.
    std::set<std::string> linkNames_;
    std::map<int, std::string> jointIds_;
    std::set<std::string> sensorIds_;
    long visits_ = 0;
};

} // namespace

ModelDescription describeModel(const vrml::Scene& scene, bool withGeometry, const std::string& url)
{
    return Describer(scene, url.empty() ? scene.file : url, withGeometry).run();
}

ModelDescription describeScene(const vrml::Scene& scene, const std::string& url)
{
    // Always triangulates, since the shapes are all that a plain scene has to offer.
    return Describer(scene, url.empty() ? scene.file : url, true).runScene();
}

bool readModelFile(const std::string& path, ModelDescription& out, std::string* error, bool withGeometry)
{
    try {
        // Built in a local first, so that a throw leaves out untouched. The temporary scene lives
        // until the end of this statement, and the description keeps copies of its values, not
        // pointers to its nodes.
        ModelDescription model = describeModel(vrml::parseFile(path), withGeometry);
        out = std::move(model);
        return true;
    } catch (const std::exception& e) {
        // Also receives failures from the standard library, such as running out of memory, so the
        // text is not always one of the reader's own messages.
        if (error) *error = e.what();
        return false;
    }
}

} // namespace hrp
