/*
 * Converts robot models between the plain C++ containers of ModelDescription and the CORBA
 * structures that carry them. toBodyInfoData() first refuses models whose counts don't fit 16-bit
 * fields, then fills its output list by list, with putLink() and putSensor() handling the nested
 * records. fromBodyInfo() goes the other way but restores less: links with their sensors and shape
 * references, shapes and extra joints. Small templates underneath copy fixed arrays and
 * variable-length sequences element by element. Nothing is kept between calls.
 */
#include <OpenHRP/BodyInfoConversion.h>

namespace hrp {

namespace {

// Largest value of a CORBA::Short. It limits the counts in checkShortFields() and caps the AABB
// fields in putLink().
const CORBA::ULong kMaxShort = 32767;

// The std::array sets the element count N, so the target must hold at least N elements; nothing
// checks this at run time. The forwarding reference lets the same code take a struct's array
// member or an element of a sequence of arrays.
template <class Array, std::size_t N> void put(const std::array<double, N>& in, Array&& out)
{
    for (std::size_t i = 0; i < N; ++i) out[i] = in[i];
}

// Counterpart of put(): N comes from the std::array again, so here the source must have at least N
// elements.
template <class Array, std::size_t N> void get(const Array& in, std::array<double, N>& out)
{
    for (std::size_t i = 0; i < N; ++i) out[i] = in[i];
}

template <class Seq, class T> void putSequence(const std::vector<T>& in, Seq& out)
{
    // A CORBA sequence may only be indexed below its length, so the length is set first. An empty
    // vector gives length 0, which also drops whatever the sequence held before.
    out.length(static_cast<CORBA::ULong>(in.size()));
    for (CORBA::ULong i = 0; i < out.length(); ++i) out[i] = in[i];
}

// T appears only in the result and can't be deduced, so callers name it, as in
// getSequence<double>(l.ulimit). Elements convert to T one by one, and an empty sequence gives an
// empty vector.
template <class T, class Seq> std::vector<T> getSequence(const Seq& in)
{
    std::vector<T> out(in.length());
    for (CORBA::ULong i = 0; i < in.length(); ++i) out[i] = in[i];
    return out;
}

void putMatrices(const std::vector<Transform34>& in, OpenHRP::DblArray12Sequence& out)
{
    out.length(static_cast<CORBA::ULong>(in.size()));
    for (CORBA::ULong i = 0; i < out.length(); ++i) put(in[i], out[i]);
}

void putSensor(const SensorDescription& s, OpenHRP::SensorInfo& o)
{
    // c_str() matters for ownership: a CORBA string member copies a const char* but would take
    // over a plain char*. The other strings sent from here follow the same pattern.
    o.type = s.type.c_str();
    o.name = s.name.c_str();
    o.id = s.id;
    put(s.translation, o.translation);
    put(s.rotation, o.rotation);
    putSequence(s.specValues, o.specValues);
    o.specFile = "";
    toShapeIndices(s.shapes, o.shapeIndices);
    putMatrices(s.inlinedMatrices, o.inlinedShapeTransformMatrices);
}

void putLink(const LinkDescription& l, OpenHRP::LinkInfo& o)
{
    o.name = l.name.c_str();
    o.jointId = static_cast<CORBA::Short>(l.jointId);
    o.jointType = l.jointType.c_str();
    o.jointValue = l.jointValue;
    put(l.jointAxis, o.jointAxis);
    putSequence(l.ulimit, o.ulimit);
    putSequence(l.llimit, o.llimit);
    putSequence(l.uvlimit, o.uvlimit);
    putSequence(l.lvlimit, o.lvlimit);
    putSequence(l.climit, o.climit);
    put(l.translation, o.translation);
    put(l.rotation, o.rotation);
    o.mass = l.mass;
    put(l.centerOfMass, o.centerOfMass);
    put(l.inertia, o.inertia);
    o.rotorInertia = l.rotorInertia;
    o.rotorResistor = l.rotorResistor;
    o.gearRatio = l.gearRatio;
    o.torqueConst = l.torqueConst;
    o.encoderPulse = l.encoderPulse;
    // Fits because toBodyInfoData() has already refused models with more than 32767 links, so a
    // position in the link list is at most 32766.
    o.parentIndex = static_cast<CORBA::Short>(l.parent);
    putSequence(l.children, o.childIndices);
    toShapeIndices(l.shapes, o.shapeIndices);
    // Capped rather than refused: 40000 is sent as 32767, while smaller values, negative ones
    // included, pass unchanged. The explicit int gives std::min one common type and keeps the
    // comparison signed.
    o.AABBmaxDepth = static_cast<CORBA::Short>(std::min<int>(l.aabbMaxDepth, kMaxShort));
    o.AABBmaxNum = static_cast<CORBA::Short>(std::min<int>(l.aabbMaxNum, kMaxShort));
    putMatrices(l.inlinedMatrices, o.inlinedShapeTransformMatrices);
    o.sensors.length(static_cast<CORBA::ULong>(l.sensors.size()));
    for (CORBA::ULong i = 0; i < o.sensors.length(); ++i) putSensor(l.sensors[i], o.sensors[i]);
    o.hwcs.length(static_cast<CORBA::ULong>(l.hwcs.size()));
    for (CORBA::ULong i = 0; i < o.hwcs.length(); ++i) {
        const HwcDescription& h = l.hwcs[i];
        // Refers into the sequence, so the length of o.hwcs must not change while oh is in use.
        // The same goes for the segments and lights below.
        OpenHRP::HwcInfo& oh = o.hwcs[i];
        oh.name = h.name.c_str();
        oh.id = h.id;
        put(h.translation, oh.translation);
        put(h.rotation, oh.rotation);
        oh.url = h.url.c_str();
        toShapeIndices(h.shapes, oh.shapeIndices);
        putMatrices(h.inlinedMatrices, oh.inlinedShapeTransformMatrices);
    }
    o.segments.length(static_cast<CORBA::ULong>(l.segments.size()));
    for (CORBA::ULong i = 0; i < o.segments.length(); ++i) {
        const SegmentDescription& s = l.segments[i];
        OpenHRP::SegmentInfo& os = o.segments[i];
        os.name = s.name.c_str();
        os.mass = s.mass;
        put(s.centerOfMass, os.centerOfMass);
        put(s.inertia, os.inertia);
        put(s.transform, os.transformMatrix);
        // Segments send plain numbers here, unlike links, sensors and hwcs, whose shape entries
        // each carry a transform as well.
        putSequence(s.shapePositions, os.shapeIndices);
    }
    o.lights.length(static_cast<CORBA::ULong>(l.lights.size()));
    for (CORBA::ULong i = 0; i < o.lights.length(); ++i) {
        const LightDescription& d = l.lights[i];
        OpenHRP::LightInfo& ol = o.lights[i];
        ol.name = d.name.c_str();
        // The number is carried over as it is, so both enums must give the same value to the same
        // light type. The casts for extra joints and shape primitives depend on this too.
        ol.type = static_cast<OpenHRP::LightType>(d.type);
        put(d.transform, ol.transformMatrix);
        ol.ambientIntensity = d.ambientIntensity;
        put(d.attenuation, ol.attenuation);
        put(d.color, ol.color);
        ol.intensity = d.intensity;
        put(d.location, ol.location);
        ol.on = d.on;
        ol.radius = d.radius;
        put(d.direction, ol.direction);
        ol.beamWidth = d.beamWidth;
        ol.cutOffAngle = d.cutOffAngle;
    }
    // Emptied explicitly, so a reused LinkInfo doesn't keep old entries.
    o.specFiles.length(0);
}

// Counts and indices the wire carries as 16-bit numbers.
std::string checkShortFields(const ModelDescription& model)
{
    // Returns a text for the first limit exceeded, or an empty string if there is none. Exactly
    // 32767 entries pass, with 32766 as the highest index; 32768 are refused.
    if (model.links.size() > kMaxShort) return "the model has more than 32767 links";
    if (model.shapes.size() > kMaxShort) return "the model has more than 32767 shapes";
    for (const LinkDescription& l : model.links) {
        // Shape references store a position in this list as a 16-bit number, so the list is
        // limited for each link and not just for the model.
        if (l.inlinedMatrices.size() > kMaxShort) return "a link reaches more than 32767 Inline nodes";
        if (l.shapes.size() > kMaxShort) return "a link has more than 32767 shapes";
    }
    return "";
}

} // namespace

// Shared by links, sensors and hwcs. The casts to 16 bits check nothing, so both indices must
// already be in range; toBodyInfoData() runs checkShortFields() before it gets here.
void toShapeIndices(const std::vector<ShapeReference>& in, OpenHRP::TransformedShapeIndexSequence& out)
{
    out.length(static_cast<CORBA::ULong>(in.size()));
    for (CORBA::ULong i = 0; i < out.length(); ++i) {
        put(in[i].transform, out[i].transformMatrix);
        out[i].inlinedShapeTransformMatrixIndex = static_cast<CORBA::Short>(in[i].inlinedMatrixIndex);
        out[i].shapeIndex = static_cast<CORBA::Short>(in[i].shapeIndex);
    }
}

std::string toBodyInfoData(const ModelDescription& model, BodyInfoData& out)
{
    // Checked before the first write, so a refused model leaves out untouched and the caller gets
    // the reason as text.
    const std::string refused = checkShortFields(model);
    if (!refused.empty()) return refused;
    out.name = model.name;
    out.url = model.url;
    out.info.length(static_cast<CORBA::ULong>(model.info.size()));
    for (CORBA::ULong i = 0; i < out.info.length(); ++i) out.info[i] = model.info[i].c_str();
    out.links.length(static_cast<CORBA::ULong>(model.links.size()));
    // The links must be complete before the per-link lists below, which are copied from them.
    for (CORBA::ULong i = 0; i < out.links.length(); ++i) putLink(model.links[i], out.links[i]);
    // A plain scene's one link carries its shapes, but there are no per-link lists.
    const bool plainScene = !model.fallbackReason.empty();
    // A non-empty fallbackReason marks a plain scene and gives no lists. Otherwise there is one
    // per link: 7 links give 7 lists.
    out.linkShapeIndices.length(plainScene ? 0 : out.links.length());
    // Assigning a CORBA sequence copies its elements, so each list is independent of the link it
    // came from.
    for (CORBA::ULong i = 0; i < out.linkShapeIndices.length(); ++i) out.linkShapeIndices[i] = out.links[i].shapeIndices;
    out.extraJoints.length(static_cast<CORBA::ULong>(model.extraJoints.size()));
    for (CORBA::ULong i = 0; i < out.extraJoints.length(); ++i) {
        const ExtraJointDescription& j = model.extraJoints[i];
        OpenHRP::ExtraJointInfo& o = out.extraJoints[i];
        o.name = j.name.c_str();
        o.jointType = static_cast<OpenHRP::ExtraJointType>(j.type);
        put(j.axis, o.axis);
        // An extra joint connects two links; entry k pairs a link name with the point on that
        // link.
        for (int k = 0; k < 2; ++k) {
            o.link[k] = j.link[k].c_str();
            put(j.point[k], o.point[k]);
        }
    }
    out.shapes.length(static_cast<CORBA::ULong>(model.shapes.size()));
    for (CORBA::ULong i = 0; i < out.shapes.length(); ++i) {
        const ShapeDescription& s = model.shapes[i];
        OpenHRP::ShapeInfo& o = out.shapes[i];
        o.url = s.url.c_str();
        o.primitiveType = static_cast<OpenHRP::ShapePrimitiveType>(s.primitive);
        putSequence(s.parameters, o.primitiveParameters);
        putSequence(s.vertices, o.vertices);
        putSequence(s.triangles, o.triangles);
        // Records refer to each other by position, so shapes, appearances, materials and textures
        // are written in the order of the model's vectors. Sorting or skipping entries in one loop
        // would break the indices stored in another.
        o.appearanceIndex = s.appearanceIndex;
    }
    out.appearances.length(static_cast<CORBA::ULong>(model.appearances.size()));
    for (CORBA::ULong i = 0; i < out.appearances.length(); ++i) {
        const AppearanceDescription& a = model.appearances[i];
        OpenHRP::AppearanceInfo& o = out.appearances[i];
        o.materialIndex = a.materialIndex;
        putSequence(a.normals, o.normals);
        putSequence(a.normalIndices, o.normalIndices);
        o.normalPerVertex = a.normalPerVertex;
        o.solid = a.solid;
        o.creaseAngle = a.creaseAngle;
        putSequence(a.colors, o.colors);
        putSequence(a.colorIndices, o.colorIndices);
        o.colorPerVertex = a.colorPerVertex;
        o.textureIndex = a.textureIndex;
        putSequence(a.textureCoordinate, o.textureCoordinate);
        putSequence(a.textureCoordIndices, o.textureCoordIndices);
        put(a.textransformMatrix, o.textransformMatrix);
    }
    out.materials.length(static_cast<CORBA::ULong>(model.materials.size()));
    for (CORBA::ULong i = 0; i < out.materials.length(); ++i) {
        const MaterialDescription& m = model.materials[i];
        OpenHRP::MaterialInfo& o = out.materials[i];
        o.ambientIntensity = m.ambientIntensity;
        // Copies the three colours component by component, three values each.
        for (int k = 0; k < 3; ++k) {
            o.diffuseColor[k] = m.diffuseColor[k];
            o.emissiveColor[k] = m.emissiveColor[k];
            o.specularColor[k] = m.specularColor[k];
        }
        o.shininess = m.shininess;
        o.transparency = m.transparency;
    }
    out.textures.length(static_cast<CORBA::ULong>(model.textures.size()));
    for (CORBA::ULong i = 0; i < out.textures.length(); ++i) {
        const TextureDescription& t = model.textures[i];
        OpenHRP::TextureInfo& o = out.textures[i];
        putSequence(t.image, o.image);
        o.numComponents = static_cast<CORBA::Short>(t.numComponents);
        o.width = static_cast<CORBA::Short>(t.width);
        o.height = static_cast<CORBA::Short>(t.height);
        o.repeatS = t.repeatS;
        o.repeatT = t.repeatT;
        o.url = t.url.c_str();
    }
    // An empty string means success, the same convention as in checkShortFields().
    return "";
}

// Rebuilds a model from received sequences. A null name becomes an empty one, and shapes may be
// null when the caller has none. Hwcs, segments, lights, inlined matrices, AABB limits,
// appearances, materials and textures are not read, so those parts of out keep their defaults.
void fromBodyInfo(const char* name, const OpenHRP::LinkInfoSequence& links, const OpenHRP::ShapeInfoSequence* shapes,
                  const OpenHRP::ExtraJointInfoSequence& extraJoints, ModelDescription& out)
{
    // Starts from a fresh description, so nothing from an earlier use of out survives in the
    // fields that are not filled below.
    out = ModelDescription();
    out.name = name ? name : "";
    out.links.resize(links.length());
    for (CORBA::ULong i = 0; i < links.length(); ++i) {
        const OpenHRP::LinkInfo& l = links[i];
        LinkDescription& o = out.links[i];
        // in() only lends the characters; the std::string makes its own copy, so out doesn't
        // depend on the sequences after the call.
        o.name = l.name.in();
        o.jointId = l.jointId;
        o.jointType = l.jointType.in();
        o.jointValue = l.jointValue;
        get(l.jointAxis, o.jointAxis);
        o.ulimit = getSequence<double>(l.ulimit);
        o.llimit = getSequence<double>(l.llimit);
        o.uvlimit = getSequence<double>(l.uvlimit);
        o.lvlimit = getSequence<double>(l.lvlimit);
        o.climit = getSequence<double>(l.climit);
        get(l.translation, o.translation);
        get(l.rotation, o.rotation);
        o.mass = l.mass;
        get(l.centerOfMass, o.centerOfMass);
        get(l.inertia, o.inertia);
        o.rotorInertia = l.rotorInertia;
        o.rotorResistor = l.rotorResistor;
        o.gearRatio = l.gearRatio;
        o.torqueConst = l.torqueConst;
        o.encoderPulse = l.encoderPulse;
        o.parent = l.parentIndex;
        o.children = getSequence<int>(l.childIndices);
        o.shapes.resize(l.shapeIndices.length());
        for (CORBA::ULong k = 0; k < l.shapeIndices.length(); ++k) {
            get(l.shapeIndices[k].transformMatrix, o.shapes[k].transform);
            o.shapes[k].inlinedMatrixIndex = l.shapeIndices[k].inlinedShapeTransformMatrixIndex;
            // Stays a position in the sender's shape list. It matches out.shapes only if the
            // caller passes that same list in shapes.
            o.shapes[k].shapeIndex = l.shapeIndices[k].shapeIndex;
        }
        o.sensors.resize(l.sensors.length());
        for (CORBA::ULong k = 0; k < l.sensors.length(); ++k) {
            const OpenHRP::SensorInfo& s = l.sensors[k];
            SensorDescription& os = o.sensors[k];
            os.type = s.type.in();
            os.name = s.name.in();
            os.id = s.id;
            get(s.translation, os.translation);
            get(s.rotation, os.rotation);
            os.specValues = getSequence<float>(s.specValues);
        }
    }
    // Without shapes, out.shapes stays empty while the links keep their shape references, so check
    // the list before following an index.
    if (shapes) {
        out.shapes.resize(shapes->length());
        for (CORBA::ULong i = 0; i < shapes->length(); ++i) {
            const OpenHRP::ShapeInfo& s = (*shapes)[i];
            ShapeDescription& o = out.shapes[i];
            o.url = s.url.in();
            // Reverses the cast in toBodyInfoData() and needs the same matching enum values.
            o.primitive = static_cast<ShapeDescription::Primitive>(s.primitiveType);
            o.parameters = getSequence<float>(s.primitiveParameters);
            o.vertices = getSequence<float>(s.vertices);
            o.triangles = getSequence<int>(s.triangles);
            o.appearanceIndex = s.appearanceIndex;
        }
    }
    out.extraJoints.resize(extraJoints.length());
    for (CORBA::ULong i = 0; i < extraJoints.length(); ++i) {
        const OpenHRP::ExtraJointInfo& j = extraJoints[i];
        ExtraJointDescription& o = out.extraJoints[i];
        o.name = j.name.in();
        o.type = static_cast<ExtraJointDescription::Type>(j.jointType);
        get(j.axis, o.axis);
        // Both ends are restored in the order they were sent, so link[0] still belongs to
        // point[0].
        for (int k = 0; k < 2; ++k) {
            o.link[k] = j.link[k].in();
            get(j.point[k], o.point[k]);
        }
    }
}

} // namespace hrp
