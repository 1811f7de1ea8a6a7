#include <ModelService/BodyInfoConversion.h>

namespace ModelService {

namespace {

const char* const kPrimitiveNames[] = {"box", "cylinder", "sphere", "cone", "mesh"};

void put(const Eigen::Vector3d& v, Vector3 out)
{
    for (int i = 0; i < 3; ++i) out[i] = v[i];
}

void put(const std::array<double, 3>& v, Vector3 out)
{
    for (int i = 0; i < 3; ++i) out[i] = v[i];
}

void put(const Eigen::Matrix3d& m, Matrix33 out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[3 * r + c] = m(r, c);
}

Eigen::Vector3d vector(const Vector3 v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

std::array<double, 3> color(const Vector3 v) { return {{v[0], v[1], v[2]}}; }

Eigen::Matrix3d matrix(const Matrix33 m)
{
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out(r, c) = m[3 * r + c];
    return out;
}

template <class Seq, class T> void putSequence(const std::vector<T>& in, Seq& out)
{
    out.length(static_cast<CORBA::ULong>(in.size()));
    for (CORBA::ULong i = 0; i < out.length(); ++i) out[i] = in[i];
}

template <class T, class Seq> std::vector<T> getSequence(const Seq& in)
{
    std::vector<T> out(in.length());
    for (CORBA::ULong i = 0; i < in.length(); ++i) out[i] = in[i];
    return out;
}

void toShapeInfo(const hrp::ShapeDescription& s, ShapeInfo& out)
{
    out.primitive = kPrimitiveNames[s.primitive];
    putSequence(s.parameters, out.parameters);
    put(s.linear, out.linear);
    put(s.translation, out.translation);
    putSequence(s.vertices, out.vertices);
    putSequence(s.coordIndex, out.coordIndex);
    put(s.diffuseColor, out.diffuseColor);
    put(s.specularColor, out.specularColor);
    put(s.emissiveColor, out.emissiveColor);
    out.ambientIntensity = s.ambientIntensity;
    out.shininess = s.shininess;
    out.transparency = s.transparency;
}

// An unknown primitive name keeps the shape as an empty mesh: nothing to draw.
hrp::ShapeDescription fromShapeInfo(const ShapeInfo& s)
{
    hrp::ShapeDescription out;
    out.primitive = hrp::ShapeDescription::MESH;
    for (int p = 0; p <= hrp::ShapeDescription::MESH; ++p)
        if (std::string(s.primitive.in()) == kPrimitiveNames[p]) out.primitive = static_cast<hrp::ShapeDescription::Primitive>(p);
    out.parameters = getSequence<double>(s.parameters);
    out.linear = matrix(s.linear);
    out.translation = vector(s.translation);
    out.vertices = getSequence<double>(s.vertices);
    out.coordIndex = getSequence<int>(s.coordIndex);
    out.diffuseColor = color(s.diffuseColor);
    out.specularColor = color(s.specularColor);
    out.emissiveColor = color(s.emissiveColor);
    out.ambientIntensity = s.ambientIntensity;
    out.shininess = s.shininess;
    out.transparency = s.transparency;
    return out;
}

} // namespace

void toBodyInfo(const hrp::ModelDescription& model, BodyInfo& out)
{
    out.name = model.name.c_str();
    out.url = model.url.c_str();
    out.links.length(static_cast<CORBA::ULong>(model.links.size()));
    for (CORBA::ULong i = 0; i < out.links.length(); ++i) {
        const hrp::LinkDescription& l = model.links[i];
        LinkInfo& o = out.links[i];
        o.name = l.name.c_str();
        o.parentIndex = l.parent;
        o.jointId = l.jointId;
        o.jointType = l.jointType.c_str();
        put(l.axis, o.jointAxis);
        put(l.translation, o.translation);
        put(l.rotation, o.rotation);
        o.ulimit = l.ulimit;
        o.llimit = l.llimit;
        o.uvlimit = l.uvlimit;
        o.lvlimit = l.lvlimit;
        o.mass = l.mass;
        put(l.centerOfMass, o.centerOfMass);
        put(l.inertia, o.inertia);
        o.shapes.length(static_cast<CORBA::ULong>(l.shapes.size()));
        for (CORBA::ULong k = 0; k < o.shapes.length(); ++k) toShapeInfo(l.shapes[k], o.shapes[k]);
    }
    out.sensors.length(static_cast<CORBA::ULong>(model.sensors.size()));
    for (CORBA::ULong i = 0; i < out.sensors.length(); ++i) {
        const hrp::SensorDescription& s = model.sensors[i];
        SensorInfo& o = out.sensors[i];
        o.name = s.name.c_str();
        o.type = s.type.c_str();
        o.id = s.id;
        o.linkIndex = s.link;
        put(s.translation, o.translation);
        put(s.rotation, o.rotation);
        o.imageType = s.imageType.c_str();
        o.width = s.width;
        o.height = s.height;
        o.fieldOfView = s.fieldOfView;
        o.frontClipDistance = s.frontClipDistance;
        o.backClipDistance = s.backClipDistance;
        o.frameRate = s.frameRate;
    }
}

void fromBodyInfo(const BodyInfo& info, hrp::ModelDescription& out)
{
    out = hrp::ModelDescription();
    out.name = info.name.in();
    out.url = info.url.in();
    out.links.resize(info.links.length());
    for (CORBA::ULong i = 0; i < info.links.length(); ++i) {
        const LinkInfo& l = info.links[i];
        hrp::LinkDescription& o = out.links[i];
        o.name = l.name.in();
        o.parent = l.parentIndex;
        o.jointId = l.jointId;
        o.jointType = l.jointType.in();
        o.axis = vector(l.jointAxis);
        o.translation = vector(l.translation);
        o.rotation = matrix(l.rotation);
        o.ulimit = l.ulimit;
        o.llimit = l.llimit;
        o.uvlimit = l.uvlimit;
        o.lvlimit = l.lvlimit;
        o.mass = l.mass;
        o.centerOfMass = vector(l.centerOfMass);
        o.inertia = matrix(l.inertia);
        for (CORBA::ULong k = 0; k < l.shapes.length(); ++k) o.shapes.push_back(fromShapeInfo(l.shapes[k]));
    }
    out.sensors.resize(info.sensors.length());
    for (CORBA::ULong i = 0; i < info.sensors.length(); ++i) {
        const SensorInfo& s = info.sensors[i];
        hrp::SensorDescription& o = out.sensors[i];
        o.name = s.name.in();
        o.type = s.type.in();
        o.id = s.id;
        o.link = s.linkIndex;
        o.translation = vector(s.translation);
        o.rotation = matrix(s.rotation);
        o.imageType = s.imageType.in();
        o.width = s.width;
        o.height = s.height;
        o.fieldOfView = s.fieldOfView;
        o.frontClipDistance = s.frontClipDistance;
        o.backClipDistance = s.backClipDistance;
        o.frameRate = s.frameRate;
    }
}

} // namespace ModelService
