#include <hrpVrml/ModelReader.h>

#include <Eigen/Geometry>

#include <cfloat>
#include <cmath>
#include <map>
#include <set>

namespace hrp {

LinkDescription::LinkDescription()
    : ulimit(DBL_MAX), llimit(-DBL_MAX), uvlimit(DBL_MAX), lvlimit(-DBL_MAX)
{
}

namespace {

using vrml::FieldValue;
using vrml::Node;
using vrml::NodePtr;
using Eigen::Matrix3d;
using Eigen::Vector3d;

// Visits of nodes while walking the tree; USE lets a small file describe a
// huge tree, so the walk is bounded.
const long kMaxVisits = 2000000;

[[noreturn]] void fail(const Node& node, const vrml::Position& pos, const std::string& message)
{
    throw vrml::Error(vrml::describe(node.file, pos, message));
}

const FieldValue* numbersOf(const Node& node, const char* name, std::size_t count)
{
    const FieldValue* f = node.field(name);
    if (!f) return nullptr;
    if (f->numbers.size() != count || !f->strings.empty() || !f->bools.empty() || !f->nodes.empty())
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " needs " +
                               std::to_string(count) + (count == 1 ? " number" : " numbers"));
    return f;
}

double numberField(const Node& node, const char* name, double fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    return f ? f->numbers[0] : fallback;
}

int integerField(const Node& node, const char* name, int fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    if (!f) return fallback;
    double x = f->numbers[0];
    if (x != std::trunc(x) || std::fabs(x) > 2147483647.0)
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " needs an integer");
    return static_cast<int>(x);
}

Vector3d vectorField(const Node& node, const char* name, const Vector3d& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    return f ? Vector3d(f->numbers[0], f->numbers[1], f->numbers[2]) : fallback;
}

std::array<double, 3> colorField(const Node& node, const char* name, const std::array<double, 3>& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    return f ? std::array<double, 3>{{f->numbers[0], f->numbers[1], f->numbers[2]}} : fallback;
}

// SFRotation: the axis is normalised; a zero axis is an error.
Matrix3d rotationField(const Node& node, const char* name)
{
    const FieldValue* f = numbersOf(node, name, 4);
    if (!f) return Matrix3d::Identity();
    Vector3d axis(f->numbers[0], f->numbers[1], f->numbers[2]);
    double norm = axis.norm();
    if (!(norm > 0.0) || !std::isfinite(norm))
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " has a zero rotation axis");
    return Eigen::AngleAxisd(f->numbers[3], axis / norm).toRotationMatrix();
}

std::string stringField(const Node& node, const char* name, const std::string& fallback)
{
    const FieldValue* f = node.field(name);
    if (!f) return fallback;
    if (f->strings.size() != 1 || f->bracketed)
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " needs one string");
    return f->strings[0];
}

std::vector<double> numberList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->strings.empty() || !f->bools.empty() || !f->nodes.empty())
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " needs numbers");
    return f->numbers;
}

std::vector<NodePtr> nodeList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->numbers.empty() || !f->strings.empty() || !f->bools.empty())
        fail(node, f->pos, std::string("field '") + name + "' of " + node.type + " needs nodes");
    return f->nodes;
}

// Affine frame of a node relative to the Joint it belongs to.
struct Frame
{
    Matrix3d linear = Matrix3d::Identity();
    Vector3d translation = Vector3d::Zero();
    bool moved = false;     // some enclosing Transform is not the identity
    bool scaled = false;    // some enclosing Transform scales

    Frame then(const Matrix3d& l, const Vector3d& t) const
    {
        Frame f = *this;
        f.translation = linear * t + translation;
        f.linear = linear * l;
        return f;
    }
};

const std::map<std::string, std::string>& sensorTypes()
{
    static const std::map<std::string, std::string> types = {
        {"ForceSensor", "Force"}, {"Gyro", "RateGyro"}, {"AccelerationSensor", "Acceleration"},
        {"VisionSensor", "Vision"}, {"RangeSensor", "Range"}};
    return types;
}

struct SegmentMass
{
    double mass;
    Vector3d com;
    Matrix3d inertia;
};

class Describer
{
public:
    Describer(const vrml::Scene& scene, bool withGeometry) : scene_(scene), withGeometry_(withGeometry) {}

    ModelDescription run()
    {
        out_.url = scene_.file;
        out_.notes = scene_.notes;
        std::vector<NodePtr> humanoids, joints;
        for (const NodePtr& n : scene_.roots) findTop(n, humanoids, joints);
        NodePtr root;
        if (!humanoids.empty()) {
            if (humanoids.size() > 1) fail(*humanoids[1], humanoids[1]->pos, "a second Humanoid in the model");
            const Node& h = *humanoids[0];
            out_.name = !h.defName.empty() ? h.defName : stringField(h, "name", "");
            std::vector<NodePtr> body;
            for (const NodePtr& n : nodeList(h, "humanoidBody"))
                if (n && n->type == "Joint") body.push_back(n);
            if (body.size() != 1) fail(h, h.pos, "humanoidBody of Humanoid " + out_.name + " needs exactly one Joint");
            root = body[0];
        } else {
            if (joints.size() != 1)
                throw vrml::Error(vrml::describe(scene_.file, vrml::Position{1, 1},
                                                 joints.empty() ? "no Humanoid and no Joint in the model"
                                                                : "more than one root Joint in the model"));
            root = joints[0];
        }
        if (out_.name.empty()) out_.name = root->defName;
        readJoint(*root, -1);
        return out_;
    }

private:
    // Humanoids and Joints at scene level (also through Group, Transform, Inline).
    void findTop(const NodePtr& n, std::vector<NodePtr>& humanoids, std::vector<NodePtr>& joints)
    {
        if (!n) return;
        if (n->type == "Humanoid") humanoids.push_back(n);
        else if (n->type == "Joint") joints.push_back(n);
        else if (n->type == "Inline") for (const NodePtr& c : n->inlined) findTop(c, humanoids, joints);
        else if (n->type == "Group" || n->type == "Transform")
            for (const NodePtr& c : nodeList(*n, "children")) findTop(c, humanoids, joints);
    }

    void count(const Node& node)
    {
        if (++visits_ > kMaxVisits) fail(node, node.pos, "the model tree is too large");
    }

    void readJoint(const Node& node, int parent)
    {
        count(node);
        if (node.defName.empty()) fail(node, node.pos, "Joint without a DEF name");
        if (!linkNames_.insert(node.defName).second)
            fail(node, node.pos, "a second Joint named " + node.defName);
        LinkDescription link;
        link.name = node.defName;
        link.parent = parent;
        link.translation = vectorField(node, "translation", Vector3d::Zero());
        link.rotation = rotationField(node, "rotation");
        link.jointType = stringField(node, "jointType", "free");
        if (link.jointType != "fixed" && link.jointType != "free" && link.jointType != "rotate" &&
            link.jointType != "slide")
            fail(node, node.field("jointType")->pos, "unknown jointType '" + link.jointType + "'");
        link.jointId = integerField(node, "jointId", -1);
        if (link.jointId >= 0) {
            auto seen = jointIds_.emplace(link.jointId, link.name);
            if (!seen.second)
                fail(node, node.field("jointId")->pos, "jointId " + std::to_string(link.jointId) +
                                                           " is used by both " + seen.first->second + " and " + link.name);
        }
        link.axis = jointAxis(node);
        link.ulimit = firstLimit(node, "ulimit", DBL_MAX);
        link.llimit = firstLimit(node, "llimit", -DBL_MAX);
        link.uvlimit = firstLimit(node, "uvlimit", DBL_MAX);
        link.lvlimit = firstLimit(node, "lvlimit", -DBL_MAX);

        const int index = static_cast<int>(out_.links.size());
        out_.links.push_back(link);
        std::vector<SegmentMass> segments;
        for (const NodePtr& child : nodeList(node, "children")) visit(child, index, Frame(), segments);
        combineSegments(out_.links[index], segments);
    }

    Vector3d jointAxis(const Node& node)
    {
        const FieldValue* f = node.field("jointAxis");
        if (!f) return Vector3d::UnitZ();
        if (f->strings.size() == 1 && !f->bracketed) {
            const std::string& s = f->strings[0];
            if (s == "X") return Vector3d::UnitX();
            if (s == "Y") return Vector3d::UnitY();
            if (s == "Z") return Vector3d::UnitZ();
        } else if (f->numbers.size() == 3 && f->strings.empty()) {
            return Vector3d(f->numbers[0], f->numbers[1], f->numbers[2]);
        }
        fail(node, f->pos, "jointAxis needs \"X\", \"Y\", \"Z\" or three numbers");
    }

    static double firstLimit(const Node& node, const char* name, double fallback)
    {
        std::vector<double> values = numberList(node, name);
        return values.empty() ? fallback : values[0];
    }

    // Segments add up: total mass, mass-weighted centre, and inertias moved to
    // that centre (parallel axes).
    static void combineSegments(LinkDescription& link, const std::vector<SegmentMass>& segments)
    {
        if (segments.empty()) return;
        if (segments.size() == 1) {
            link.mass = segments[0].mass;
            link.centerOfMass = segments[0].com;
            link.inertia = segments[0].inertia;
            return;
        }
        double mass = 0.0;
        Vector3d moment = Vector3d::Zero();
        for (const SegmentMass& s : segments) {
            mass += s.mass;
            moment += s.mass * s.com;
        }
        Vector3d com = mass > 0.0 ? Vector3d(moment / mass) : segments[0].com;
        Matrix3d inertia = Matrix3d::Zero();
        for (const SegmentMass& s : segments) {
            Vector3d d = s.com - com;
            inertia += s.inertia + s.mass * (d.squaredNorm() * Matrix3d::Identity() - d * d.transpose());
        }
        link.mass = mass;
        link.centerOfMass = com;
        link.inertia = inertia;
    }

    void visit(const NodePtr& ptr, int link, const Frame& frame, std::vector<SegmentMass>& segments)
    {
        if (!ptr) return;
        const Node& node = *ptr;
        count(node);
        const std::string& type = node.type;
        if (type == "Joint") {
            if (frame.moved)
                fail(node, node.pos, "Joint " + node.defName +
                                         " inside a Transform that moves it (give the offset as the Joint's translation and rotation)");
            readJoint(node, link);
        } else if (type == "Segment") {
            if (frame.scaled) fail(node, node.pos, "Segment inside a scaling Transform");
            SegmentMass s;
            s.mass = numberField(node, "mass", 0.0);
            s.com = frame.linear * vectorField(node, "centerOfMass", Vector3d::Zero()) + frame.translation;
            Matrix3d inertia = Matrix3d::Identity();
            if (node.field("momentsOfInertia")) {
                const FieldValue* f = numbersOf(node, "momentsOfInertia", 9);
                inertia = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> >(f->numbers.data());
            }
            s.inertia = frame.moved ? Matrix3d(frame.linear * inertia * frame.linear.transpose()) : inertia;
            segments.push_back(s);
            for (const NodePtr& child : nodeList(node, "children")) visit(child, link, frame, segments);
        } else if (sensorTypes().count(type)) {
            readSensor(node, link, frame);
        } else if (type == "Transform") {
            visitTransform(node, link, frame, segments);
        } else if (type == "Group" || type == "Anchor" || type == "Billboard" || type == "Collision") {
            for (const NodePtr& child : nodeList(node, "children")) visit(child, link, frame, segments);
        } else if (type == "Inline") {
            for (const NodePtr& child : node.inlined) visit(child, link, frame, segments);
        } else if (type == "Shape") {
            if (withGeometry_) readShape(node, link, frame);
        }
        // Everything else (lights, viewpoints, scripts, sensors of the scene) has no part in the model.
    }

    void visitTransform(const Node& node, int link, const Frame& frame, std::vector<SegmentMass>& segments)
    {
        const Vector3d t = vectorField(node, "translation", Vector3d::Zero());
        const Vector3d center = vectorField(node, "center", Vector3d::Zero());
        const Vector3d scale = vectorField(node, "scale", Vector3d::Ones());
        const Matrix3d r = rotationField(node, "rotation");
        const Matrix3d so = rotationField(node, "scaleOrientation");
        // T * C * R * SR * S * -SR * -C; without a scale R alone, exactly.
        const bool scales = scale != Vector3d::Ones();
        const Matrix3d linear = scales ? Matrix3d(r * so * scale.asDiagonal() * so.transpose()) : r;
        const Vector3d translation = t + center - linear * center;
        Frame inner = frame.then(linear, translation);
        inner.scaled = frame.scaled || scales;
        inner.moved = frame.moved || scales || t != Vector3d::Zero() || r != Matrix3d::Identity();
        for (const NodePtr& child : nodeList(node, "children")) visit(child, link, inner, segments);
    }

    void readSensor(const Node& node, int link, const Frame& frame)
    {
        if (frame.scaled) fail(node, node.pos, node.type + " inside a scaling Transform");
        SensorDescription s;
        s.type = sensorTypes().at(node.type);
        s.name = !node.defName.empty() ? node.defName : stringField(node, "name", "");
        if (s.name.empty()) fail(node, node.pos, node.type + " without a DEF name");
        s.id = integerField(node, "sensorId", -1);
        s.link = link;
        s.translation = frame.linear * vectorField(node, "translation", Vector3d::Zero()) + frame.translation;
        s.rotation = frame.linear * rotationField(node, "rotation");
        if (s.id >= 0 && !sensorIds_.insert(s.type + "/" + std::to_string(s.id)).second)
            fail(node, node.field("sensorId")->pos, "a second " + node.type + " with sensorId " + std::to_string(s.id));
        if (s.type == "Vision") {
            static const std::set<std::string> imageTypes = {"NONE", "COLOR", "MONO", "DEPTH", "COLOR_DEPTH", "MONO_DEPTH"};
            s.imageType = stringField(node, "type", "NONE");
            if (!imageTypes.count(s.imageType))
                fail(node, node.field("type")->pos, "unknown VisionSensor type '" + s.imageType + "'");
            s.width = integerField(node, "width", 320);
            s.height = integerField(node, "height", 240);
            s.fieldOfView = numberField(node, "fieldOfView", 0.785398);
            s.frontClipDistance = numberField(node, "frontClipDistance", 0.01);
            s.backClipDistance = numberField(node, "backClipDistance", 10.0);
            s.frameRate = numberField(node, "frameRate", 30.0);
        }
        out_.sensors.push_back(s);
    }

    void readShape(const Node& node, int link, const Frame& frame)
    {
        std::vector<NodePtr> geometry = nodeList(node, "geometry");
        if (geometry.empty() || !geometry[0]) return;
        const Node& g = *geometry[0];
        ShapeDescription shape;
        shape.linear = frame.linear;
        shape.translation = frame.translation;
        if (g.type == "Box") {
            Vector3d size = vectorField(g, "size", Vector3d(2.0, 2.0, 2.0));
            shape.primitive = ShapeDescription::BOX;
            shape.parameters = {size[0], size[1], size[2]};
        } else if (g.type == "Cylinder") {
            shape.primitive = ShapeDescription::CYLINDER;
            shape.parameters = {numberField(g, "radius", 1.0), numberField(g, "height", 2.0)};
        } else if (g.type == "Sphere") {
            shape.primitive = ShapeDescription::SPHERE;
            shape.parameters = {numberField(g, "radius", 1.0)};
        } else if (g.type == "Cone") {
            shape.primitive = ShapeDescription::CONE;
            shape.parameters = {numberField(g, "bottomRadius", 1.0), numberField(g, "height", 2.0)};
        } else if (g.type == "IndexedFaceSet") {
            shape.primitive = ShapeDescription::MESH;
            std::vector<NodePtr> coord = nodeList(g, "coord");
            if (!coord.empty() && coord[0]) shape.vertices = numberList(*coord[0], "point");
            if (shape.vertices.size() % 3 != 0)
                fail(*coord[0], coord[0]->field("point")->pos, "field 'point' of Coordinate needs triples");
            const std::size_t vertexCount = shape.vertices.size() / 3;
            for (double x : numberList(g, "coordIndex")) {
                if (x != std::trunc(x) || x < -1.0 || x >= static_cast<double>(vertexCount))
                    fail(g, g.field("coordIndex")->pos, "coordIndex refers to a vertex that does not exist");
                shape.coordIndex.push_back(static_cast<int>(x));
            }
        } else {
            out_.notes.push_back(vrml::describe(g.file, g.pos, g.type + " geometry is not kept"));
            return;
        }
        std::vector<NodePtr> appearance = nodeList(node, "appearance");
        if (!appearance.empty() && appearance[0]) {
            std::vector<NodePtr> material = nodeList(*appearance[0], "material");
            if (!material.empty() && material[0]) {
                const Node& m = *material[0];
                shape.diffuseColor = colorField(m, "diffuseColor", shape.diffuseColor);
                shape.specularColor = colorField(m, "specularColor", shape.specularColor);
                shape.emissiveColor = colorField(m, "emissiveColor", shape.emissiveColor);
                shape.ambientIntensity = numberField(m, "ambientIntensity", shape.ambientIntensity);
                shape.shininess = numberField(m, "shininess", shape.shininess);
                shape.transparency = numberField(m, "transparency", shape.transparency);
            }
        }
        out_.links[link].shapes.push_back(shape);
    }

    const vrml::Scene& scene_;
    const bool withGeometry_;
    ModelDescription out_;
    std::set<std::string> linkNames_;
    std::map<int, std::string> jointIds_;
    std::set<std::string> sensorIds_;
    long visits_ = 0;
};

} // namespace

ModelDescription describeModel(const vrml::Scene& scene, bool withGeometry)
{
    return Describer(scene, withGeometry).run();
}

bool readModelFile(const std::string& path, ModelDescription& out, std::string* error, bool withGeometry)
{
    try {
        ModelDescription model = describeModel(vrml::parseFile(path), withGeometry);
        out = std::move(model);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

} // namespace hrp
