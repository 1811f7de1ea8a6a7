/*
 * Walks the loader's index-linked lists link by link and builds a self-contained scene in which a
 * shape carries its own placement, colours and geometry. sceneFromBodyInfo drives a Converter,
 * which resolves a shape to its appearance, then its material, and then emits either a primitive
 * or triangle corners. Shapes of sensors take the same path with the sensor's placement put in
 * front. The first failure ends the conversion: fail() records the line and its false is handed
 * up. The result grows in a local and reaches the caller only at the end, so a failure leaves the
 * caller's scene untouched.
 */
#include "BodyInfoScene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace viewer
{
namespace
{
// The first value of a limit; an absent limit is unbounded.
double firstLimit(const OpenHRP::DblSequence& limit, double unbounded)
{
  return limit.length() > 0 ? limit[0] : unbounded;
}

// [R | p] of a translation and an axis-angle rotation (axis x, y, z, angle).
Transform34 fromTranslationRotation(const OpenHRP::DblArray3 p, const OpenHRP::DblArray4 r)
{
  double x = r[0], y = r[1], z = r[2];
  const double norm = std::sqrt(x * x + y * y + z * z);
  // The matrix below needs a unit axis. A zero axis cannot be normalised and becomes z, so an
  // all-zero rotation yields the identity instead of NaN.
  if (norm > 0)
  {
    x /= norm;
    y /= norm;
    z /= norm;
  }
  else
    z = 1.0;
  // Rodrigues' formula: about z by pi/2, c = 0, s = 1 and t = 1, so the rows start 0 -1 0 and 1 0
  // 0, which turns x into y.
  const double c = std::cos(r[3]), s = std::sin(r[3]), t = 1.0 - c;
  return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, p[0],
          t * x * y + s * z, t * y * y + c,     t * y * z - s * x, p[1],
          t * x * z - s * y, t * y * z + s * x, t * z * z + c,     p[2]};
}

// Applies b first, then a: with a = link_T_owner and b = owner_T_shape the result is link_T_shape.
// Swapping the arguments gives a different placement.
Transform34 compose(const Transform34& a, const Transform34& b)
{
  Transform34 out{};
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 4; ++c)
    {
      // The unstored fourth row is 0 0 0 1, so a's translation enters column 3 only. Shifts of (1,
      // 0, 0) and (0, 2, 0) combine to (1, 2, 0).
      double v = c == 3 ? a[4 * r + 3] : 0.0;
      for (int k = 0; k < 3; ++k)
        v += a[4 * r + k] * b[4 * k + c];
      out[4 * r + c] = v;
    }
  }
  return out;
}

// Keeps a reference to the info and the caller's error pointer, so both must outlive it.
class Converter
{
 public:
  Converter(const hrp::BodyInfoData& info, std::string* error) : m_info(info), m_error(error) {}

  // Appends one shape to the link, or nothing when an index fails to resolve.
  bool shape(const OpenHRP::TransformedShapeIndex& index, const Transform34& link_T_owner, SceneLink& link)
  {
    if (index.shapeIndex < 0 || static_cast<CORBA::ULong>(index.shapeIndex) >= m_info.shapes.length())
      return fail("link " + link.name + " refers to shape " + std::to_string(index.shapeIndex) + " of " +
                  std::to_string(m_info.shapes.length()));
    const OpenHRP::ShapeInfo& in = m_info.shapes[index.shapeIndex];
    SceneShape out;
    Transform34 owner_T_shape;
    std::copy(index.transformMatrix, index.transformMatrix + 12, owner_T_shape.begin());
    out.link_T_shape = compose(link_T_owner, owner_T_shape);
    const OpenHRP::AppearanceInfo* appearance = nullptr;
    // A negative appearance or material index means none is given, and the defaults of SceneShape
    // stay.
    if (in.appearanceIndex >= 0)
    {
      if (static_cast<CORBA::ULong>(in.appearanceIndex) >= m_info.appearances.length())
        return fail("shape " + std::to_string(index.shapeIndex) + " refers to appearance " +
                    std::to_string(in.appearanceIndex) + " of " + std::to_string(m_info.appearances.length()));
      appearance = &m_info.appearances[in.appearanceIndex];
      if (appearance->materialIndex >= 0 &&
          !material(appearance->materialIndex, out))
        return false;
    }
    // Runs after material() because mesh() falls back on the diffuse colour set there.
    if (!primitive(in, out))
      mesh(in, appearance, out);
    link.shapes.push_back(std::move(out));
    return true;
  }

  // Returns false so that callers can report and leave in one statement; a null error pointer
  // drops the text.
  bool fail(const std::string& line)
  {
    if (m_error)
      *m_error = line;
    return false;
  }

 private:
  bool material(CORBA::Long index, SceneShape& out)
  {
    if (static_cast<CORBA::ULong>(index) >= m_info.materials.length())
      return fail("an appearance refers to material " + std::to_string(index) + " of " +
                  std::to_string(m_info.materials.length()));
    const OpenHRP::MaterialInfo& m = m_info.materials[index];
    for (int c = 0; c < 3; ++c)
    {
      out.diffuse[c] = m.diffuseColor[c];
      out.emissive[c] = m.emissiveColor[c];
      out.specular[c] = m.specularColor[c];
    }
    out.shininess = m.shininess;
    out.transparency = m.transparency;
    return true;
  }

  // True when the shape is drawn as the primitive itself.
  static bool primitive(const OpenHRP::ShapeInfo& in, SceneShape& out)
  {
    const OpenHRP::FloatSequence& p = in.primitiveParameters;
    // Values after the sizes act as face flags, zero meaning left out. A cylinder with {0.1, 0.5,
    // 1, 0} fails on the last one; with only {0.1, 0.5} the loop has nothing to test and the
    // cylinder counts as complete.
    const auto all_faces = [&](CORBA::ULong from) {
      for (CORBA::ULong i = from; i < p.length(); ++i)
        if (p[i] == 0.0f)
          return false;
      return true;
    };
    // Number of leading size parameters to keep; 0 sends the shape to mesh(), which also
    // overwrites the kind already set here.
    CORBA::ULong kept = 0;
    switch (in.primitiveType)
    {
      case OpenHRP::SP_BOX: out.kind = SceneShape::Kind::Box; kept = p.length() >= 3 ? 3 : 0; break;
      case OpenHRP::SP_CYLINDER: out.kind = SceneShape::Kind::Cylinder; kept = p.length() >= 2 && all_faces(2) ? 2 : 0; break;
      case OpenHRP::SP_CONE: out.kind = SceneShape::Kind::Cone; kept = p.length() >= 2 && all_faces(2) ? 2 : 0; break;
      case OpenHRP::SP_SPHERE: out.kind = SceneShape::Kind::Sphere; kept = p.length() >= 1 ? 1 : 0; break;
      default: break;
    }
    if (kept == 0)
      return false;
    for (CORBA::ULong i = 0; i < kept; ++i)
      out.parameters.push_back(p[i]);
    return true;
  }

  // Writes unshared corners, nine floats per triangle, so that a vertex can have a different
  // colour in each triangle using it.
  static void mesh(const OpenHRP::ShapeInfo& in, const OpenHRP::AppearanceInfo* appearance, SceneShape& out)
  {
    out.kind = SceneShape::Kind::Mesh;
    out.parameters.clear();
    // Integer division ignores an incomplete last vertex or triangle.
    const CORBA::ULong vertices = in.vertices.length() / 3;
    const CORBA::ULong triangles = in.triangles.length() / 3;
    const bool coloured = appearance != nullptr && appearance->colors.length() >= 3;
    const CORBA::ULong colours = coloured ? appearance->colors.length() / 3 : 0;
    for (CORBA::ULong t = 0; t < triangles; ++t)
    {
      // A triangle with a vertex index outside the list is dropped whole, before anything is
      // written. The others keep their number t, so their colour lookup does not shift.
      bool inside = true;
      for (int k = 0; k < 3; ++k)
        inside = inside && in.triangles[3 * t + k] >= 0 && static_cast<CORBA::ULong>(in.triangles[3 * t + k]) < vertices;
      if (!inside)
        continue;
      for (int k = 0; k < 3; ++k)
      {
        const CORBA::Long v = in.triangles[3 * t + k];
        for (int c = 0; c < 3; ++c)
          out.corners.push_back(in.vertices[3 * v + c]);
        if (!coloured)
          continue;
        const OpenHRP::LongSequence& indices = appearance->colorIndices;
        long colour = -1;
        // Indices count only when their length fits exactly, one per corner or one per triangle;
        // otherwise the vertex or triangle number is used. Corner k = 1 of triangle t = 2 reads
        // indices[7].
        if (appearance->colorPerVertex)
          colour = indices.length() == 3 * triangles ? indices[3 * t + k] : v;
        else
          colour = indices.length() == triangles ? indices[t] : static_cast<long>(t);
        // Colour 4 reads floats 12 to 14. An index out of range takes the diffuse colour, which
        // keeps colors as long as corners.
        for (int c = 0; c < 3; ++c)
          out.colors.push_back(colour >= 0 && static_cast<CORBA::ULong>(colour) < colours
                                   ? appearance->colors[3 * colour + c]
                                   : out.diffuse[c]);
      }
    }
  }

  const hrp::BodyInfoData& m_info;
  std::string* m_error;
};
}  // namespace

bool sceneFromBodyInfo(const hrp::BodyInfoData& info, SceneDescription& scene, std::string* error)
{
  SceneDescription out;
  out.model_name = info.name;
  Converter converter(info, error);
  const double inf = std::numeric_limits<double>::infinity();
  for (CORBA::ULong i = 0; i < info.links.length(); ++i)
  {
    const OpenHRP::LinkInfo& in = info.links[i];
    // Only link 0 may be a root, and a parent must have a smaller index: link 2 with parent 2
    // fails, as does link 1 with parent -1.
    if (in.parentIndex >= static_cast<CORBA::Short>(i) || (in.parentIndex < 0 && i != 0))
      return converter.fail("link " + std::string(in.name.in()) + " has no parent before it");
    SceneLink link;
    link.name = in.name.in();
    link.parent = in.parentIndex;
    for (CORBA::ULong s = 0; s < in.shapeIndices.length(); ++s)
      if (!converter.shape(in.shapeIndices[s], kIdentity34, link))
        return false;
    for (CORBA::ULong k = 0; k < in.sensors.length(); ++k)
    {
      const OpenHRP::SensorInfo& sensor = in.sensors[k];
      const Transform34 link_T_sensor = fromTranslationRotation(sensor.translation, sensor.rotation);
      for (CORBA::ULong s = 0; s < sensor.shapeIndices.length(); ++s)
        if (!converter.shape(sensor.shapeIndices[s], link_T_sensor, link))
          return false;
      // Vision specValues: front and back clip distance, field of view,
      // image type, width, height, frame rate.
      if (!out.camera.present && std::string(sensor.type.in()) == "Vision" && sensor.id == 0 &&
          sensor.specValues.length() >= 6)
      {
        // The first matching sensor wins, since present then blocks later ones. Six values suffice
        // because the highest one read is specValues[5].
        SceneCamera& camera = out.camera;
        camera.present = true;
        camera.name = sensor.name.in();
        // Valid as an index into out.links because each pass appends exactly one link.
        camera.link = static_cast<int>(i);
        camera.near_m = sensor.specValues[0];
        camera.far_m = sensor.specValues[1];
        camera.width = static_cast<int>(sensor.specValues[4]);
        camera.height = static_cast<int>(sensor.specValues[5]);
        // Needs width and height, so they are set first.
        camera.fov_vertical_rad = verticalFieldOfView(sensor.specValues[2], camera.width, camera.height);
      }
    }
    out.links.push_back(std::move(link));
    const std::string type = in.jointType.in();
    // Joints of other types, or without an id, stay in the scene as links but get no joint entry.
    if (in.jointId >= 0 && (type == "rotate" || type == "slide"))
      out.joints.push_back({in.jointId, in.name.in(), type == "slide", firstLimit(in.llimit, -inf),
                            firstLimit(in.ulimit, inf)});
  }
  // Links come in tree order, which need not follow the joint ids.
  std::sort(out.joints.begin(), out.joints.end(),
            [](const SceneJoint& a, const SceneJoint& b) { return a.id < b.id; });
  scene = std::move(out);
  return true;
}
}  // namespace viewer
