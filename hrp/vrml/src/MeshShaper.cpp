/*
 * Turns a parsed VRML Shape into the vertex, index and appearance arrays of a ShapedMesh.
 * shapeMesh reads the appearance first, because the presence of a texture decides whether texture
 * coordinates are built. convertGeometry then unwraps PROTOs, picks a converter by node type and
 * fills a Converted, which shapeMesh writes out, generating normals where the geometry supplied
 * none. Geometry that cannot be shown returns false with the reason in dropped, while malformed
 * field values throw vrml::Error. The work counter travels by reference down to the face splitting
 * and the extrusion, so shapes can draw on a common one.
 */
#include "MeshShaper.h"

#include "FieldReading.h"
#include "SurfaceAttributes.h"

#include <hrpVrml/FileUrl.h>
#include <hrpVrml/Triangulation.h>

#include <Eigen/Geometry>

#include <cmath>

#include <sys/stat.h>

namespace hrp {

namespace {

using namespace fields;
using Eigen::Vector2d;
using Eigen::Vector3d;
using triangulation::Mesh;
using vrml::Node;
using vrml::NodePtr;

// Crease angles of the converted primitives: cylinders and cones smooth their
// sides but not their rims, spheres smooth everything.
const double kRoundCrease = 3.14 / 2;
// Two face normals can be at most pi apart, so no edge exceeds this angle.
const double kSphereCrease = 3.14159265358979323846;
// PROTOs standing for geometry through PROTOs.
const int kMaxProtoDepth = 16;

// The converted geometry, before it is written out.
struct Converted
{
    Mesh mesh;
    ShapeDescription::Primitive primitive = ShapeDescription::MESH;
    // The layout depends on the primitive: three sizes for a box, radius, height and part flags
    // for cylinders and cones, the radius for a sphere. It stays empty for a plain mesh.
    std::vector<float> parameters;
    double creaseAngle = 0;
    bool solid = true;
    bool colorPerVertex = true;
    // True when the normals come from the node itself. Otherwise shapeMesh generates them from the
    // mesh and creaseAngle, and the normal members here go unused.
    bool fileNormals = false;
    bool normalPerVertex = true;
    std::vector<float> normals, colors;
    // Empty when the values already follow the order of the points, or of the triangles for
    // per-polygon values.
    std::vector<int> normalIndices, colorIndices;
    surface::TexCoords texCoords;   // only for a textured shape
};

std::vector<float> floatsOf(const std::vector<double>& values)
{
    return std::vector<float>(values.begin(), values.end());
}

triangulation::Points pointsOf(const Node& node, const std::vector<double>& xyz)
{
    // Checked up front so that a stray number is an error instead of a silently lost point: 7
    // numbers throw, 6 give two points.
    if (xyz.size() % 3 != 0) fail(node, node.pos, "Coordinate point needs triples");
    triangulation::Points points;
    points.reserve(xyz.size() / 3);
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) points.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
    return points;
}

// Normals or colours of a face set (triples) mapped onto its triangles:
// per corner or per polygon, through their index when given. False when an
// index names nothing, or there are too few values.
bool mapOntoTriangles(const std::vector<double>& values, const std::vector<int>& index, bool perVertex,
                      const triangulation::FaceSetSplit& split, std::size_t points, std::vector<float>& outValues,
                      std::vector<int>& outIndices)
{
    const std::size_t count = values.size() / 3;
    auto pick = [&](std::size_t position, int& to) {
        // The position is checked before it subscripts the index, and the entry found there before
        // it may name a value. A -1 separator or an entry past the last triple makes the whole
        // mapping fail.
        if (position >= index.size() || index[position] < 0 || static_cast<std::size_t>(index[position]) >= count)
            return false;
        to = index[position];
        return true;
    };
    // With an index the values are copied unchanged and only the indices are rearranged: one per
    // triangle corner, or one per triangle when the values belong to polygons. On failure the
    // outputs may be partly filled, so callers must discard them.
    if (!index.empty()) {
        outValues = floatsOf(values);
        if (perVertex) {
            // A corner is a position in coordIndex, and VRML lays the per-vertex index out in
            // parallel with coordIndex, so the same position finds the value.
            for (int position : split.cornerOfTriangle) {
                int i;
                if (!pick(position, i)) return false;
                outIndices.push_back(i);
            }
        } else {
            for (int face : split.faceOfTriangle) {
                int i;
                if (!pick(face, i)) return false;
                outIndices.push_back(i);
            }
        }
        return true;
    }
    if (perVertex) {
        // Values pair with points by order, so surplus ones do no harm but a shortage would leave
        // points without a value. No indices are written.
        if (count < points) return false;
        outValues = floatsOf(values);
        return true;
    }
    // One value per triangle, its polygon's.
    for (int face : split.faceOfTriangle) {
        // Values are repeated because one polygon can yield several triangles: a quad followed by
        // a triangle has the faces 0, 0, 1 and gives value 0 twice, then value 1.
        if (static_cast<std::size_t>(face) >= count) return false;
        for (int k = 0; k < 3; ++k) outValues.push_back(static_cast<float>(values[3 * face + k]));
    }
    return true;
}

std::vector<double> triples(const Node& node, const char* field, const char* what)
{
    std::vector<double> values = numberList(node, field);
    if (values.size() % 3 != 0) fail(node, node.pos, std::string(what) + " needs triples");
    return values;
}

bool convertFaceSet(const Node& g, bool textured, long& work, Converted& c, std::string& dropped,
                    std::vector<std::string>& notes)
{
    const NodePtr coord = firstNode(g, "coord");
    if (!coord) {
        dropped = "an IndexedFaceSet without coord";
        return false;
    }
    // The points are kept whole, including those no polygon uses, because coordIndex and unindexed
    // normals, colours and texture points refer to them by position.
    c.mesh.points = pointsOf(*coord, numberList(*coord, "point"));
    const std::vector<int> coordIndex = polygonIndexList(g, "coordIndex");
    const bool ccw = boolField(g, "ccw", true);
    // Besides the triangles, the split records which coordIndex position and which polygon they
    // came from. Normals, colours and texture coordinates are mapped through those records below,
    // so they must come from this same split.
    const triangulation::FaceSetSplit split = triangulation::splitFaces(c.mesh.points, coordIndex, ccw, work);
    if (split.skipped > 0)
        notes.push_back(vrml::describe(g.file, g.pos, std::to_string(split.skipped) +
                                                          " coordIndex entries name no point and are skipped"));
    if (split.triangles.empty()) {
        dropped = "an IndexedFaceSet without triangles";
        return false;
    }
    c.mesh.triangles = split.triangles;
    c.solid = boolField(g, "solid", true);
    c.creaseAngle = geometryNumber(g, "creaseAngle", 0.0);
    c.colorPerVertex = boolField(g, "colorPerVertex", true);
    // Read before it is known whether there are normals, so that an index without any can be told
    // apart from a set that simply has none.
    const std::vector<int> normalIndex = indexList(g, "normalIndex");
    if (const NodePtr normal = firstNode(g, "normal")) {
        std::vector<double> vectors = triples(*normal, "vector", "Normal vector");
        // Normals of a clockwise set are negated, (0, 0, 1) becoming (0, 0, -1). splitFaces
        // receives the same ccw flag, so a change to one has to consider the other.
        if (!ccw)
            for (double& x : vectors) x = -x;
        c.fileNormals = true;
        c.normalPerVertex = boolField(g, "normalPerVertex", true);
        if (!mapOntoTriangles(vectors, normalIndex, c.normalPerVertex, split, c.mesh.points.size(), c.normals,
                              c.normalIndices)) {
            dropped = "normals that do not match the IndexedFaceSet";
            return false;
        }
    } else if (!normalIndex.empty()) {
        dropped = "a normalIndex without normals";
        return false;
    }
    // Unlike normalIndex, a colorIndex without a color node is not even looked at, and the shape
    // is kept without colours.
    if (const NodePtr color = firstNode(g, "color")) {
        if (!mapOntoTriangles(triples(*color, "color", "Color color"), indexList(g, "colorIndex"), c.colorPerVertex,
                              split, c.mesh.points.size(), c.colors, c.colorIndices)) {
            dropped = "colours that do not match the IndexedFaceSet";
            return false;
        }
    }
    if (!textured) return true;
    const NodePtr texCoord = firstNode(g, "texCoord");
    if (!texCoord) {
        c.texCoords = surface::boundingBoxTexCoords(c.mesh);
        return true;
    }
    const std::vector<double> st = numberList(*texCoord, "point");
    // Read in pairs; a last number without a partner is ignored, where coordinates and normals
    // would throw.
    for (std::size_t i = 0; i + 1 < st.size(); i += 2) c.texCoords.points.emplace_back(st[i], st[i + 1]);
    const std::vector<int> texCoordIndex = indexList(g, "texCoordIndex");
    if (texCoordIndex.empty()) {
        // Without an index, texture point i belongs to coordinate point i, so the triangles' own
        // indices serve for both.
        c.texCoords.indices = c.mesh.triangles;
    } else {
        // A corner beyond the end of texCoordIndex gets -1 and the shape is kept, whereas a gap in
        // the normal or colour index drops it.
        for (int position : split.cornerOfTriangle)
            c.texCoords.indices.push_back(static_cast<std::size_t>(position) < texCoordIndex.size() ? texCoordIndex[position] : -1);
    }
    return true;
}

bool convertExtrusion(const Node& g, bool textured, long& work, Converted& c, std::string& dropped)
{
    triangulation::Extrusion e;
    const std::vector<double> crossSection = numberList(g, "crossSection");
    for (std::size_t i = 0; i + 1 < crossSection.size(); i += 2) e.crossSection.emplace_back(crossSection[i], crossSection[i + 1]);
    e.spine = pointsOf(g, numberList(g, "spine"));
    // An absent field leaves the defaults of the Extrusion struct in place. A given one replaces
    // them, hence the clear, and must hold at least one complete pair, so an empty list is an
    // error.
    if (const vrml::FieldValue* f = g.field("scale")) {
        std::vector<double> scale = numberList(g, "scale");
        if (scale.size() < 2 || scale.size() % 2 != 0) fail(g, f->pos, "illegal vector value");
        e.scale.clear();
        for (std::size_t i = 0; i + 1 < scale.size(); i += 2) e.scale.emplace_back(scale[i], scale[i + 1]);
    }
    if (const vrml::FieldValue* f = g.field("orientation")) {
        std::vector<double> orientation = numberList(g, "orientation");
        if (orientation.size() < 4 || orientation.size() % 4 != 0) fail(g, f->pos, "illegal rotation value");
        e.orientation.clear();
        for (std::size_t i = 0; i + 3 < orientation.size(); i += 4) {
            Vector3d axis(orientation[i], orientation[i + 1], orientation[i + 2]);
            const double norm = axis.norm();
            // A zero axis means no turn here: 0 0 0 1.5 becomes axis (0, 0, 1) with angle 0. This
            // differs from axisAngleField, which rejects it. A NaN length also fails the
            // comparison and ends up the same way.
            e.orientation.emplace_back(norm > 0 ? axis.x() / norm : 0, norm > 0 ? axis.y() / norm : 0,
                                       norm > 0 ? axis.z() / norm : 1, norm > 0 ? orientation[i + 3] : 0);
        }
    }
    e.beginCap = boolField(g, "beginCap", true);
    e.endCap = boolField(g, "endCap", true);
    e.counterClockwise = boolField(g, "ccw", true);
    c.mesh = triangulation::extrusion(e, work);
    if (c.mesh.triangles.empty()) {
        dropped = "an Extrusion without triangles";
        return false;
    }
    c.solid = boolField(g, "solid", true);
    c.creaseAngle = geometryNumber(g, "creaseAngle", 0.0);
    // Needs both the finished mesh and the extrusion it was made from, so it runs last.
    if (textured) c.texCoords = surface::extrusionTexCoords(c.mesh, e);
    return true;
}

bool convertElevationGrid(const Node& g, bool textured, Converted& c, std::string& dropped)
{
    const int xDimension = integerField(g, "xDimension", 0), zDimension = integerField(g, "zDimension", 0);
    const double xSpacing = geometryNumber(g, "xSpacing", 1.0), zSpacing = geometryNumber(g, "zSpacing", 1.0);
    const std::vector<double> heights = numberList(g, "height");
    // The dimension tests come first, so a negative number never reaches the unsigned conversion.
    // The cast makes the product a size_t instead of an int. A 3 x 4 grid needs 12 heights, and
    // more are accepted. Absent dimensions read as 0 and end here.
    if (xDimension < 2 || zDimension < 2 || heights.size() < static_cast<std::size_t>(xDimension) * zDimension) {
        dropped = "an ElevationGrid without cells";
        return false;
    }
    c.mesh = triangulation::elevationGrid(xDimension, zDimension, xSpacing, zSpacing, heights, boolField(g, "ccw", true));
    c.solid = boolField(g, "solid", true);
    c.creaseAngle = geometryNumber(g, "creaseAngle", 0.0);
    if (textured) c.texCoords = surface::elevationGridTexCoords(c.mesh, xDimension, zDimension, xSpacing, zSpacing);
    return true;
}

bool convertGeometry(const Node& g, bool textured, long& work, int depth, Converted& c, std::string& dropped,
                     std::vector<std::string>& notes)
{
    if (g.proto) {
        // A PROTO stands for the first node of its body; only the Plane keeps a primitive of its own.
        if (depth >= kMaxProtoDepth) fail(g, g.pos, "PROTO geometry nested too deeply");
        const NodePtr body = protoBody(g);
        if (!body) {
            dropped = "geometry of a PROTO without a body";
            return false;
        }
        // The body may itself be a PROTO instance, which the recursion unwraps in turn. The
        // primitive is decided only afterwards, since the inner call has set one of its own.
        if (!convertGeometry(*body, textured, work, depth + 1, c, dropped, notes)) return false;
        if (g.proto->name == "Plane" && body->type == "Box") {
            // The parameters stay as the Box branch wrote them, so a plane carries its three box
            // sizes.
            c.primitive = ShapeDescription::PLANE;
        } else {
            // The triangles survive but the primitive's identity does not: a Cylinder inside a
            // PROTO is sent as a mesh, keeping its crease angle. A further PROTO around a Plane
            // likewise turns it into a mesh.
            c.primitive = ShapeDescription::MESH;
            c.parameters.clear();
        }
        return true;
    }
    auto flag = [&](const char* name) { return boolField(g, name, true); };
    // Zero is not negative, and NaN compares false, so both go on to the triangulation. As a side
    // effect this writes the reason, for example "a Box of negative size".
    auto negative = [&](double x) {
        if (x < 0) dropped = "a " + g.type + " of negative size";
        return x < 0;
    };
    const std::string& type = g.type;
    if (type == "Box") {
        // Read through numbersOf instead of vectorField, which would reject NaN and infinity;
        // geometry sizes are passed on as written.
        const vrml::FieldValue* f = numbersOf(g, "size", 3);
        const double x = f ? f->numbers[0] : 2.0, y = f ? f->numbers[1] : 2.0, z = f ? f->numbers[2] : 2.0;
        if (negative(x) || negative(y) || negative(z)) return false;
        c.primitive = ShapeDescription::BOX;
        // The crease angle is left at 0 for a box, so its edges are not smoothed.
        c.parameters = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        c.mesh = triangulation::box(x, y, z);
        if (textured) c.texCoords = surface::boxTexCoords(c.mesh);
    } else if (type == "Cylinder") {
        const double r = geometryNumber(g, "radius", 1.0), h = geometryNumber(g, "height", 2.0);
        if (negative(r) || negative(h)) return false;
        const bool top = flag("top"), bottom = flag("bottom"), side = flag("side");
        c.primitive = ShapeDescription::CYLINDER;
        // The flags become 1 or 0 after the sizes, in the order top, bottom, side: radius 1,
        // height 2 and no top give 1, 2, 0, 1, 1.
        c.parameters = {static_cast<float>(r), static_cast<float>(h), float(top), float(bottom), float(side)};
        c.mesh = triangulation::cylinder(r, h, top, bottom, side);
        // 3.14 / 2 is 1.57, just under the right angle (about 1.5708) between side and cap, which
        // is what keeps the rim on the sharp side of the limit.
        c.creaseAngle = kRoundCrease;
        if (textured) c.texCoords = surface::cylinderTexCoords(c.mesh);
    } else if (type == "Cone") {
        const double r = geometryNumber(g, "bottomRadius", 1.0), h = geometryNumber(g, "height", 2.0);
        if (negative(r) || negative(h)) return false;
        const bool bottom = flag("bottom"), side = flag("side");
        c.primitive = ShapeDescription::CONE;
        // There is no top, so bottom and side sit one place earlier than in a cylinder's
        // parameters.
        c.parameters = {static_cast<float>(r), static_cast<float>(h), float(bottom), float(side)};
        c.mesh = triangulation::cone(r, h, bottom, side);
        c.creaseAngle = kRoundCrease;
        if (textured) c.texCoords = surface::coneTexCoords(c.mesh);
    } else if (type == "Sphere") {
        const double r = geometryNumber(g, "radius", 1.0);
        if (negative(r)) return false;
        c.primitive = ShapeDescription::SPHERE;
        c.parameters = {static_cast<float>(r)};
        c.mesh = triangulation::sphere(r);
        c.creaseAngle = kSphereCrease;
        if (textured) c.texCoords = surface::sphereTexCoords(c.mesh, r);
    } else if (type == "IndexedFaceSet") {
        return convertFaceSet(g, textured, work, c, dropped, notes);
    } else if (type == "Extrusion") {
        return convertExtrusion(g, textured, work, c, dropped);
    } else if (type == "ElevationGrid") {
        return convertElevationGrid(g, textured, c, dropped);
    } else if (type == "PointSet") {
        // Points and their colours, no triangles.
        if (const NodePtr coord = firstNode(g, "coord")) c.mesh.points = pointsOf(*coord, numberList(*coord, "point"));
        // With colorPerVertex at its default and no indices, colours go with the points in order.
        // The empty triangle list is no reason to drop a PointSet, unlike a face set or an
        // extrusion.
        if (const NodePtr color = firstNode(g, "color")) c.colors = floatsOf(triples(*color, "color", "Color color"));
    } else {
        dropped = "geometry of the type " + type;
        return false;
    }
    return true;
}

// Texture coordinates' 3 x 3 homogeneous map: -C * S * R * C * T, applied to (s, t, 1).
Mat3 textureTransform(const Node& tt)
{
    // Like the geometry readers, this lets non-finite numbers through, but a count other than two
    // throws.
    auto pair = [&](const char* name, double x, double y) {
        const vrml::FieldValue* f = numbersOf(tt, name, 2);
        return f ? Vector2d(f->numbers[0], f->numbers[1]) : Vector2d(x, y);
    };
    const Vector2d c = pair("center", 0, 0), s = pair("scale", 1, 1), t = pair("translation", 0, 0);
    const double angle = geometryNumber(tt, "rotation", 0.0);
    auto shift = [](const Vector2d& v) {
        Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
        r(0, 2) = v[0];
        r(1, 2) = v[1];
        return r;
    };
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    rotation.topLeftCorner<2, 2>() = Eigen::Rotation2Dd(angle).toRotationMatrix();
    const Eigen::Matrix3d scale = Eigen::Vector3d(s[0], s[1], 1).asDiagonal();
    // The rightmost factor acts first: translate, move by the centre, rotate, scale, move back. So
    // the translation is scaled too: with scale 2 2, translation 0.1 0 and centre 0, the point (0,
    // 0) lands on (0.2, 0). The order must not be changed, as these matrices do not commute.
    const Eigen::Matrix3d m = shift(-c) * scale * rotation * shift(c) * shift(t);
    // Stored row by row, which puts the offsets at 2 and 5, where shapeMesh reads them.
    Mat3 out;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) out[3 * r + k] = m(r, k);
    return out;
}

// An SFImage: width, height, components, then one number per pixel with its
// components from the most significant byte; empty when malformed.
void pixelImage(const Node& t, TextureDescription& out)
{
    const std::vector<double> numbers = numberList(t, "image");
    if (numbers.size() < 3) return;
    const double width = numbers[0], height = numbers[1], components = numbers[2];
    // NaN fails the truncation test. The product is taken in doubles and the sides are capped, so
    // it cannot overflow. Nothing has been written to out before this point, so a rejected image
    // leaves the description as it was. Surplus numbers after the last pixel are ignored.
    if (width < 0 || height < 0 || width > 32767 || height > 32767 || components < 1 || components > 4 ||
        width != std::trunc(width) || height != std::trunc(height) || components != std::trunc(components) ||
        numbers.size() - 3 < width * height)
        return;
    const int n = static_cast<int>(components);
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.numComponents = n;
    out.image.reserve(static_cast<std::size_t>(width * height * n));
    for (std::size_t i = 3; i < 3 + static_cast<std::size_t>(width * height); ++i) {
        const unsigned long pixel = static_cast<unsigned long>(numbers[i]);
        // Bytes go out from the highest component down: with three components 16744448 (0xFF8000)
        // gives 255, 128, 0.
        for (int k = n - 1; k >= 0; --k) out.image.push_back(static_cast<unsigned char>(pixel >> (8 * k)));
    }
}

bool exists(const std::string& path)
{
    // Any kind of entry counts, a directory included, and a path that cannot be examined counts as
    // missing.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void readAppearance(const Node& a, const ShapingContext& context, ShapedMesh& out)
{
    if (const NodePtr m = firstNode(a, "material")) {
        MaterialDescription& d = out.material;
        // The current value of d serves as the fallback, so an absent field keeps what the
        // description already holds.
        d.ambientIntensity = static_cast<float>(geometryNumber(*m, "ambientIntensity", d.ambientIntensity));
        d.diffuseColor = colorField(*m, "diffuseColor", d.diffuseColor);
        d.emissiveColor = colorField(*m, "emissiveColor", d.emissiveColor);
        d.shininess = static_cast<float>(geometryNumber(*m, "shininess", d.shininess));
        d.specularColor = colorField(*m, "specularColor", d.specularColor);
        d.transparency = static_cast<float>(geometryNumber(*m, "transparency", d.transparency));
        out.hasMaterial = true;
    }
    if (const NodePtr t = firstNode(a, "texture")) {
        TextureDescription& d = out.texture;
        if (t->type == "ImageTexture") {
            const std::vector<std::string> urls = stringList(*t, "url");
            // An empty list is an error, but a list in which no entry leads to a file is not: the
            // url is then empty and the shape still counts as textured.
            if (urls.empty())
                throw vrml::Error(std::string(context.inLink ? "Unnamed JointNode: " : "") +
                                  "ImageTexture read error: No urls in ImageTexture node");
            d.url = textureFile(urls, context.textureDirectory);
            out.hasTexture = true;
        } else if (t->type == "PixelTexture") {
            // The texture flag is set even when pixelImage rejects the data, so texture
            // coordinates are still generated.
            pixelImage(*t, d);
            out.hasTexture = true;
        } else if (t->type == "MovieTexture") {
            out.hasTexture = true;
        }
        d.repeatS = boolField(*t, "repeatS", true);
        d.repeatT = boolField(*t, "repeatT", true);
    }
    // Read whether or not there is a texture, so the matrix is passed on in both cases; shapeMesh
    // applies it only to textured shapes.
    if (const NodePtr tt = firstNode(a, "textureTransform")) out.appearance.textransformMatrix = textureTransform(*tt);
}

} // namespace

std::string textureFile(const std::vector<std::string>& urls, const std::string& directory)
{
    for (const std::string& url : urls) {
        const bool fileScheme = url.compare(0, 5, "file:") == 0;
        const std::string::size_type colon = url.find(':');
        // Other schemes, such as http:, are passed over. A colon at position 1 is taken for a
        // drive letter, so "C:/a.png" remains a candidate.
        if (!fileScheme && colon != std::string::npos && colon != 1) continue;
        const std::string path = pathOfFileUrl(url);
        if (path.empty()) continue;
        // The first entry that exists wins, and a relative path is tried against the working
        // directory before the given directory.
        if (exists(path)) return absolutePath(path);
        // The two strings are joined as they are, so a non-empty directory has to end with a
        // slash.
        if (path[0] != '/' && exists(directory + path)) return absolutePath(directory + path);
    }
    return "";
}

bool shapeMesh(const Node& shape, const ShapingContext& context, ShapedMesh& out, std::string& dropped,
               std::vector<std::string>& notes)
{
    // This must come before the geometry, as it sets hasTexture. If the geometry is then dropped,
    // out already holds the appearance, so its contents count only when the result is true.
    if (const NodePtr a = firstNode(shape, "appearance")) readAppearance(*a, context, out);
    const NodePtr g = firstNode(shape, "geometry");
    if (!g) {
        dropped = "a Shape without geometry";
        return false;
    }
    // Stands in when the context brings no counter, giving this shape a fresh one. It cannot be
    // const, because the conditional below has to yield a long that convertGeometry can modify.
    long unlimited = triangulation::kEarClippingWork;
    Converted c;
    if (!convertGeometry(*g, out.hasTexture, context.work ? *context.work : unlimited, 0, c, dropped, notes))
        return false;

    ShapeDescription& s = out.shape;
    s.primitive = c.primitive;
    s.parameters = c.parameters;
    // Three floats per point, in point order, so the triangle indices stay valid without change.
    s.vertices.reserve(3 * c.mesh.points.size());
    for (const Vector3d& p : c.mesh.points)
        for (int k = 0; k < 3; ++k) s.vertices.push_back(static_cast<float>(p[k]));
    s.triangles = c.mesh.triangles;

    AppearanceDescription& a = out.appearance;
    a.solid = c.solid;
    a.creaseAngle = static_cast<float>(c.creaseAngle);
    a.colorPerVertex = c.colorPerVertex;
    a.colors = c.colors;
    a.colorIndices = c.colorIndices;
    // Normals from the file take precedence, and the crease angle is then sent but not used here.
    if (c.fileNormals) {
        a.normals = c.normals;
        a.normalIndices = c.normalIndices;
        a.normalPerVertex = c.normalPerVertex;
    } else {
        // Uses the crease angle in double precision, before the narrowing to float above. The
        // generator also decides whether its normals are per vertex, so that flag is taken from
        // its result and not from the node.
        const surface::Normals normals = surface::generateNormals(c.mesh, c.creaseAngle);
        a.normals.reserve(3 * normals.vectors.size());
        for (const Vector3d& n : normals.vectors)
            for (int k = 0; k < 3; ++k) a.normals.push_back(static_cast<float>(n[k]));
        a.normalIndices = normals.indices;
        a.normalPerVertex = normals.perVertex;
    }
    if (out.hasTexture) {
        // Sent mapped by the texture transform, which is sent as well.
        const Mat3& m = a.textransformMatrix;
        // The matrix was set while the appearance was read. With only a translation of 0.25 0,
        // m[2] is 0.25 and the point (0.5, 1) is sent as (0.75, 1).
        for (const Vector2d& st : c.texCoords.points) {
            a.textureCoordinate.push_back(static_cast<float>(m[0] * st.x() + m[1] * st.y() + m[2]));
            a.textureCoordinate.push_back(static_cast<float>(m[3] * st.x() + m[4] * st.y() + m[5]));
        }
        a.textureCoordIndices = c.texCoords.indices;
    }
    return true;
}

} // namespace hrp
