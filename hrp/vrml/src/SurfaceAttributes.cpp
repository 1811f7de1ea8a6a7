/*
 * Fills in the normals and texture coordinates of triangle meshes. generateNormals computes one
 * normal per face, then either shares equal ones between touching triangles or blends them corner
 * by corner, with PerVertexLists holding the candidates at a vertex. The texture functions follow
 * two patterns: some emit one coordinate per mesh point and reuse the mesh's own indices, others
 * walk the triangles and merge equal coordinates through findOrAdd. Several depend on the point
 * and triangle order that the builders in Triangulation.cpp produce, so the two must change
 * together. Nothing is kept between calls.
 */
#include "SurfaceAttributes.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

namespace hrp {
namespace surface {

namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using triangulation::Mesh;

const double kPi = 3.14159265358979323846;
// Distinct normals looked at per vertex when smoothing and sharing.
const std::size_t kMaxNormalsPerVertex = 256;

// k is a triangle number, not an offset into the index list. The cross product's length is twice
// the triangle's area, so a sliver with two perpendicular edges of 1e-7 gives 1e-14 and is
// returned unscaled; dividing by such a length would blow up rounding noise into a direction.
Vector3d faceNormal(const Mesh& m, int k)
{
    const Vector3d& v0 = m.points[m.triangles[3 * k]];
    const Vector3d n = (m.points[m.triangles[3 * k + 1]] - v0).cross(m.points[m.triangles[3 * k + 2]] - v0);
    if (std::fabs(n.x()) <= 1e-12 && std::fabs(n.y()) <= 1e-12 && std::fabs(n.z()) <= 1e-12) return n;
    return n.normalized();
}

// Short lists of numbers per vertex, each in insertion order, in two flat
// arrays (one allocation for the whole mesh, not one per vertex).
class PerVertexLists
{
public:
    // An entry of -1 means the vertex has no list yet. Vertex numbers are used as indices
    // unchecked, so they must be below the count given here.
    explicit PerVertexLists(std::size_t vertices) : first_(vertices, -1), last_(vertices, -1), size_(vertices, 0) {}

    void add(int vertex, int value)
    {
        // A value past the limit is dropped silently. In generateNormals that costs some sharing
        // or smoothing at a crowded vertex, but the indices written stay valid.
        if (size_[vertex] >= kMaxNormalsPerVertex) return;
        const int node = static_cast<int>(values_.size());
        values_.push_back(value);
        next_.push_back(-1);
        // Appending at the tail keeps insertion order, which find relies on to return the earliest
        // match.
        if (last_[vertex] < 0) first_[vertex] = node;
        else next_[last_[vertex]] = node;
        last_[vertex] = node;
        ++size_[vertex];
    }
    /// f(value) for each value of the vertex until it returns true; that value, else -1.
    template <class F> int find(int vertex, F f) const
    {
        for (int node = first_[vertex]; node >= 0; node = next_[node])
            if (f(values_[node])) return values_[node];
        return -1;
    }
    template <class F> void forEach(int vertex, F f) const
    {
        for (int node = first_[vertex]; node >= 0; node = next_[node]) f(values_[node]);
    }

private:
    std::vector<int> first_, last_;
    std::vector<std::size_t> size_;
    // Node i has its value in values_[i] and its successor in next_[i], with -1 at the end of a
    // list; the two arrays must grow together.
    std::vector<int> values_, next_;
};

// The first normal registered at the triangle's vertices, in vertex order, that is the same.
template <class Same> int findAt(const PerVertexLists& registry, const int* vertices, Same same)
{
    for (int c = 0; c < 3; ++c) {
        const int found = registry.find(vertices[c], same);
        if (found >= 0) return found;
    }
    return -1;
}

// Linear search, so the cost grows with the number of distinct coordinates. The limit is on the
// squared distance: points closer than about 3.2e-5 merge, and the earlier one is kept.
int findOrAdd(std::vector<Vector2d>& points, const Vector2d& p)
{
    for (std::size_t i = 0; i < points.size(); ++i)
        if ((points[i] - p).squaredNorm() < 1e-9) return static_cast<int>(i);
    points.push_back(p);
    return static_cast<int>(points.size() - 1);
}

// Around the +Y axis: 0 at -Z, growing towards -X, in [0, 1).
double around(const Vector3d& p)
{
    // Worked through: -Z has phi = -pi/2 and takes the second branch, giving 0; -X has phi = pi,
    // giving pi/2 and so 0.25; +Z gives 0.5 and +X 0.75. A point on the axis has atan2(0, 0) = 0
    // and lands on 0.75 as well.
    const double phi = std::atan2(p.z(), p.x());
    const double a = phi > -kPi / 2 ? 1.5 * kPi - phi : -phi - kPi / 2;
    return a / (2 * kPi);
}

// s of each corner of a triangle across the seam: a corner at the seam (0)
// becomes 1 when another corner is past the middle.
void acrossTheSeam(double* s, int n)
{
    // Corners at 0.95, 0 and 0.95 become 0.95, 1 and 0.95. Left at 0, the triangle would squeeze
    // almost the whole image, mirrored, into one narrow strip.
    bool far = false;
    for (int c = 0; c < n; ++c) far = far || s[c] > 0.5;
    if (!far) return;
    for (int c = 0; c < n; ++c)
        if (s[c] < 1e-6) s[c] = 1.0;
}

// The corners of the triangle whose first index is at k.
std::array<const Vector3d*, 3> cornersAt(const Mesh& m, std::size_t k)
{
    return {{&m.points[m.triangles[k]], &m.points[m.triangles[k + 1]], &m.points[m.triangles[k + 2]]}};
}

// A cap corner: the centre is coordinate 0, the rim a disc around it
// (flipped in t on the top cap, which is seen from above).
int discCorner(TexCoords& out, const Vector3d& p, bool top)
{
    // The exact comparison holds for centres stored as literal zeros, as cylinder() and cone() do.
    // Returning 0 relies on the caller having put the centre into out.points first.
    if (p.x() == 0 && p.z() == 0) return 0;
    const double phi = std::atan2(p.z(), p.x());
    // The rim point at +X maps to (1, 0.5) on both caps; the one at +Z maps to (0.5, 0) on top and
    // (0.5, 1) at the bottom.
    return findOrAdd(out.points, Vector2d(0.5 + 0.5 * std::cos(phi), top ? 0.5 - 0.5 * std::sin(phi) : 0.5 + 0.5 * std::sin(phi)));
}

} // namespace

Normals generateNormals(const Mesh& mesh, double creaseAngle)
{
    Normals out;
    const int triangles = static_cast<int>(mesh.triangles.size() / 3);
    std::vector<Vector3d> faces(triangles);
    std::vector<double> lengths(triangles);
    for (int k = 0; k < triangles; ++k) {
        faces[k] = faceNormal(mesh, k);
        // The length is 1 for an ordinary face and close to 0 for a degenerate one; the smoothing
        // below skips faces whose length is exactly 0, as it divides by it.
        lengths[k] = faces[k].norm();
    }
    PerVertexLists registry(mesh.points.size());
    out.perVertex = creaseAngle > 0;
    if (!out.perVertex) {
        for (int k = 0; k < triangles; ++k) {
            const int* t = &mesh.triangles[3 * k];
            const Vector3d& f = faces[k];
            int index = findAt(registry, t, [&](int n) { return (out.vectors[n] - f).norm() <= DBL_EPSILON; });
            if (index < 0) {
                index = static_cast<int>(out.vectors.size());
                out.vectors.push_back(f);
                // Registered at all three vertices, so a later triangle that touches this one at a
                // single vertex can still find the normal.
                for (int c = 0; c < 3; ++c) registry.add(t[c], index);
            }
            out.indices.push_back(index);
        }
        return out;
    }
    // The faces at each vertex, one of each normal.
    PerVertexLists around(mesh.points.size());
    for (int k = 0; k < triangles; ++k)
        for (int c = 0; c < 3; ++c) {
            const int v = mesh.triangles[3 * k + c];
            // Keeping one face per distinct normal stops a flat side from counting twice just
            // because it is cut into two triangles. The tolerance is on the squared difference, so
            // normals about 1.5e-8 apart count as the same.
            if (around.find(v, [&](int j) { return (faces[j] - faces[k]).squaredNorm() <= DBL_EPSILON; }) < 0)
                around.add(v, k);
        }
    // 1e-6 < angle < creaseAngle, as cosines (acos falls as its argument grows).
    const double nearlyParallel = std::cos(1e-6);
    // Past pi the cosine would rise again and wrongly narrow the range, so -2 lets every clamped
    // cosine through. With a crease angle of 1 the limit is 0.54 and a box edge (cosine 0) stays
    // sharp; with 2 it is -0.42 and the same edge is smoothed.
    const double withinCrease = creaseAngle > kPi ? -2.0 : std::cos(creaseAngle);
    out.indices.reserve(3 * static_cast<std::size_t>(triangles));
    for (int k = 0; k < triangles; ++k) {
        const int* t = &mesh.triangles[3 * k];
        const Vector3d& f = faces[k];
        for (int c = 0; c < 3; ++c) {
            Vector3d n = f;
            bool added = false;
            if (lengths[k] != 0) {
                around.forEach(t[c], [&](int j) {
                    if (lengths[j] == 0) return;
                    // Dividing by both lengths makes this a cosine even for faces whose normal was
                    // left unscaled, and the clamp absorbs rounding.
                    const double cosine = std::max(-1.0, std::min(1.0, f.dot(faces[j]) / (lengths[k] * lengths[j])));
                    if (cosine < nearlyParallel && cosine > withinCrease) {
                        // Neighbours count equally whatever their area: (1, 0, 0) and (0, 1, 0)
                        // sum to (1, 1, 0), which becomes (0.707, 0.707, 0).
                        n += faces[j];
                        added = true;
                    }
                });
            }
            if (added) n.normalize();
            // The search covers the whole triangle although a new normal is registered at its own
            // corner alone. On a flat triangle the second and third corners thus find the one made
            // at the first.
            int index = findAt(registry, t, [&](int m) { return (out.vectors[m] - n).squaredNorm() <= DBL_EPSILON; });
            if (index < 0) {
                index = static_cast<int>(out.vectors.size());
                out.vectors.push_back(n);
                registry.add(t[c], index);
            }
            out.indices.push_back(index);
        }
    }
    return out;
}

TexCoords boundingBoxTexCoords(const Mesh& mesh)
{
    TexCoords out;
    if (mesh.points.empty()) return out;
    // The bounds are taken in single precision, and the points are rounded the same way below;
    // otherwise a point on the lower bound could come out slightly negative.
    Eigen::Vector3f low = mesh.points[0].cast<float>(), high = low;
    for (const Vector3d& p : mesh.points) {
        low = low.cwiseMin(p.cast<float>());
        high = high.cwiseMax(p.cast<float>());
    }
    const Eigen::Vector3d size = (high - low).cast<double>();
    int s, t;
    // Ties go to the earlier axis, x before y before z. A box of size (2, 1, 4) takes s from z and
    // t from x with scale 0.25, so t ends at 0.5.
    if (size.x() >= size.y()) {
        if (size.x() >= size.z()) {
            s = 0;
            t = size.y() >= size.z() ? 1 : 2;
        } else {
            s = 2;
            t = 0;
        }
    } else if (size.y() >= size.z()) {
        s = 1;
        t = size.x() >= size.z() ? 0 : 2;
    } else {
        s = 2;
        t = 1;
    }
    // A flat box along s maps every point to 0 (the aspect is kept: t by the size along s).
    const double scale = size[s] > 0 ? 1.0 / size[s] : 0.0;
    for (const Vector3d& p : mesh.points) {
        const Eigen::Vector3d q = p.cast<float>().cast<double>() - low.cast<double>();
        out.points.emplace_back(q[s] * scale, q[t] * scale);
    }
    // There is one coordinate per mesh point in the same order, so the mesh's indices fit
    // unchanged.
    out.indices = mesh.triangles;
    return out;
}

TexCoords boxTexCoords(const Mesh& mesh)
{
    TexCoords out;
    out.points = {Vector2d(0, 0), Vector2d(1, 0), Vector2d(0, 1), Vector2d(1, 1)};
    // Per face: the two coordinates that decide a corner, and its index for
    // (T, T), (T, F), (F, T), (F, F) of "> 0".
    struct Face
    {
        int axis;
        bool positive;
        int first, second;
        int index[4];
    };
    // Reading the last row: a triangle on the +Z side looks at y, then x. A corner with both
    // positive gets index 3, the image corner (1, 1); y positive and x not gives 2, which is (0,
    // 1).
    static const Face faces[6] = {{0, false, 1, 2, {3, 2, 1, 0}}, {0, true, 1, 2, {2, 3, 0, 1}},
                                  {1, false, 2, 0, {3, 2, 1, 0}}, {1, true, 2, 0, {1, 0, 3, 2}},
                                  {2, false, 1, 0, {2, 3, 0, 1}}, {2, true, 1, 0, {3, 2, 1, 0}}};
    for (std::size_t k = 0; k + 2 < mesh.triangles.size(); k += 3) {
        // For a box centred on the origin, three corners of one side agree in sign on that side's
        // axis and differ on the others, so one row matches. A triangle matching none falls back
        // to the last row.
        const Face* face = &faces[5];
        for (const Face& f : faces) {
            bool all = true;
            for (int c = 0; c < 3; ++c) {
                const double v = mesh.points[mesh.triangles[k + c]][f.axis];
                all = all && (f.positive ? v > 0 : v <= 0);
            }
            if (all) {
                face = &f;
                break;
            }
        }
        for (int c = 0; c < 3; ++c) {
            const Vector3d& p = mesh.points[mesh.triangles[k + c]];
            const bool a = p[face->first] > 0, b = p[face->second] > 0;
            out.indices.push_back(face->index[(a ? 0 : 2) + (b ? 0 : 1)]);
        }
    }
    return out;
}

TexCoords cylinderTexCoords(const Mesh& mesh)
{
    TexCoords out;
    out.points.emplace_back(0.5, 0.5);
    for (std::size_t k = 0; k + 2 < mesh.triangles.size(); k += 3) {
        const std::array<const Vector3d*, 3> p = cornersAt(mesh, k);
        // Exact equality works because the points of a cap share one stored height, while a side
        // triangle spans both.
        if (p[0]->y() == p[1]->y() && p[1]->y() == p[2]->y()) {
            for (int c = 0; c < 3; ++c) out.indices.push_back(discCorner(out, *p[c], p[c]->y() > 0));
            continue;
        }
        double s[3];
        for (int c = 0; c < 3; ++c) s[c] = around(*p[c]);
        acrossTheSeam(s, 3);
        for (int c = 0; c < 3; ++c) out.indices.push_back(findOrAdd(out.points, Vector2d(s[c], p[c]->y() > 0 ? 1 : 0)));
    }
    return out;
}

TexCoords coneTexCoords(const Mesh& mesh)
{
    TexCoords out;
    out.points.emplace_back(0.5, 0.5);
    for (std::size_t k = 0; k + 2 < mesh.triangles.size(); k += 3) {
        const std::array<const Vector3d*, 3> p = cornersAt(mesh, k);
        int apex = -1;
        for (int c = 0; c < 3; ++c)
            if (p[c]->y() > 0) apex = c;
        // The base lies below zero and the tip above, so a triangle without a corner above zero
        // belongs to the base disc.
        if (apex < 0) {
            for (int c = 0; c < 3; ++c) out.indices.push_back(discCorner(out, *p[c], false));
            continue;
        }
        // The base corners in triangle order; the second crosses the seam when the first is past the middle.
        double s[3] = {0, 0, 0};
        int base[2], count = 0;
        for (int c = 0; c < 3; ++c)
            if (c != apex && count < 2) base[count++] = c;
        s[base[0]] = around(*p[base[0]]);
        s[base[1]] = around(*p[base[1]]);
        if (s[base[0]] > 0.5 && s[base[1]] < 1e-6) s[base[1]] = 1.0;
        for (int c = 0; c < 3; ++c) {
            // The tip gets the middle of its two base corners, so each side triangle has its own
            // tip coordinate: bases at 0.95 and 1 give 0.975.
            const Vector2d st = c == apex ? Vector2d((s[base[0]] + s[base[1]]) / 2, 1) : Vector2d(s[c], 0);
            out.indices.push_back(findOrAdd(out.points, st));
        }
    }
    return out;
}

TexCoords sphereTexCoords(const Mesh& mesh, double radius)
{
    TexCoords out;
    for (std::size_t k = 0; k + 2 < mesh.triangles.size(); k += 3) {
        double s[3];
        for (int c = 0; c < 3; ++c) s[c] = around(mesh.points[mesh.triangles[k + c]]);
        acrossTheSeam(s, 3);
        for (int c = 0; c < 3; ++c) {
            const double y = mesh.points[mesh.triangles[k + c]].y() / radius;
            // t is 1 at the top, 0.5 at the equator and 0 at the bottom. The clamp matters because
            // y / radius can round to just above 1, where acos gives NaN.
            const double t = 1.0 - std::acos(std::max(-1.0, std::min(1.0, y))) / kPi;
            out.indices.push_back(findOrAdd(out.points, Vector2d(s[c], t)));
        }
    }
    return out;
}

TexCoords elevationGridTexCoords(const Mesh& mesh, int xDimension, int zDimension, double xSpacing, double zSpacing)
{
    TexCoords out;
    // Five columns 0.5 apart give a width of 2, so x = 1 maps to 0.5. A grid one point wide has
    // width 0 and maps to 0.
    const double width = xSpacing * (xDimension - 1), depth = zSpacing * (zDimension - 1);
    for (const Vector3d& p : mesh.points)
        out.points.emplace_back(width != 0 ? p.x() / width : 0.0, depth != 0 ? p.z() / depth : 0.0);
    out.indices = mesh.triangles;
    return out;
}

TexCoords extrusionTexCoords(const Mesh& mesh, const triangulation::Extrusion& e)
{
    TexCoords out;
    const int ns = static_cast<int>(e.spine.size()), nc = static_cast<int>(e.crossSection.size());
    // The same condition under which extrusion() returns an empty mesh.
    if (ns < 2 || nc < 2) return out;
    std::vector<double> along(nc, 0.0), up(ns, 0.0);
    // Running lengths: steps of 1 and 3 give 0, 1 and 4, so s becomes 0, 0.25 and 1.
    for (int j = 1; j < nc; ++j) along[j] = along[j - 1] + (e.crossSection[j] - e.crossSection[j - 1]).norm();
    for (int i = 1; i < ns; ++i) up[i] = up[i - 1] + (e.spine[i] - e.spine[i - 1]).norm();
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < nc; ++j)
            out.points.emplace_back(along[nc - 1] > 0 ? along[j] / along[nc - 1] : 0.0, up[ns - 1] > 0 ? up[i] / up[ns - 1] : 0.0);
    // Cap blocks: the cross-section over the image by its bounding box.
    Vector2d low = e.crossSection[0], high = low;
    for (const Vector2d& c : e.crossSection) {
        low = low.cwiseMin(c);
        high = high.cwiseMax(c);
    }
    const Vector2d size = high - low;
    // Blocks follow the caps asked for. If extrusion() adds no cap, as with a closed spine, the
    // coordinates of its block are simply not indexed.
    const int blocks = (e.beginCap ? 1 : 0) + (e.endCap ? 1 : 0);
    for (int b = 0; b < blocks; ++b)
        for (const Vector2d& c : e.crossSection)
            out.points.emplace_back(size.x() > 0 ? (c.x() - low.x()) / size.x() : 0.0,
                                    size.y() > 0 ? (c.y() - low.y()) / size.y() : 0.0);
    // extrusion() writes the sides before the caps: two triangles, six indices, for each cell
    // between neighbouring spine and cross-section points.
    const std::size_t sideCorners = 6 * static_cast<std::size_t>(ns - 1) * (nc - 1);
    const int endBase = (ns - 1) * nc;
    for (std::size_t k = 0; k < mesh.triangles.size(); k += 3) {
        const bool side = k < sideCorners;
        // The begin cap uses points of the first ring, which are below nc, and the end cap those
        // of the last. With ns = 3, nc = 4 and both caps, the side uses coordinates 0 to 11, the
        // begin cap 12 to 15 and the end cap 16 to 19; point 9 of the end cap becomes 12 + 4 + 9 -
        // 8 = 17.
        const bool begin = !side && mesh.triangles[k] < nc;
        for (int c = 0; c < 3; ++c) {
            const int v = mesh.triangles[k + c];
            if (side) out.indices.push_back(v);
            else if (begin) out.indices.push_back(ns * nc + v);
            else out.indices.push_back(ns * nc + nc * (e.beginCap ? 1 : 0) + v - endBase);
        }
    }
    return out;
}

} // namespace surface
} // namespace hrp
