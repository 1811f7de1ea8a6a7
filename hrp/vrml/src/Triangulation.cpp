/*
 * Builds the triangle meshes of boxes, cylinders, cones, spheres, elevation grids and extrusions,
 * and cuts polygons into triangles. The shape functions first lay out their points in a fixed
 * order and then add index triples that rely on it; SurfaceAttributes.cpp relies on the
 * extrusion's order too. Extrusion caps and face sets both go through splitPolygon, which answers
 * with positions in the polygon, not point indices, so its callers translate them back. The work
 * counter is passed by reference through these calls, so one budget covers a series of polygons.
 */
#include <hrpVrml/Triangulation.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace hrp {
namespace triangulation {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

const double kPi = 3.14159265358979323846;

void addTriangle(Mesh& m, int a, int b, int c)
{
    m.triangles.push_back(a);
    m.triangles.push_back(b);
    m.triangles.push_back(c);
}

// The angle of division i of a circle, as the loader's clients compute it.
double divisionAngle(int i)
{
    return i * 2.0 * kPi / kCircleSegments;
}

// [a]x sin + [a]x^2 (1 - cos) + I, with the axis used as given.
Matrix3d rodrigues(const Vector3d& a, double angle)
{
    Matrix3d k;
    // Filled row by row; multiplying by k is the cross product with a from the left. A zero axis
    // makes k zero and the result the identity, whatever the angle.
    k << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    return Matrix3d::Identity() + k * std::sin(angle) + k * k * (1.0 - std::cos(angle));
}

} // namespace

Mesh box(double x, double y, double z)
{
    Mesh m;
    const double hx = x / 2, hy = y / 2, hz = z / 2;
    // Corners 4 to 7 repeat 0 to 3 with x positive.
    static const int sx[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
    static const int sy[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
    static const int sz[8] = {-1, 1, 1, -1, -1, 1, 1, -1};
    for (int k = 0; k < 8; ++k) m.points.emplace_back(sx[k] * hx, sy[k] * hy, sz[k] * hz);
    // Wound counterclockwise seen from outside for positive sizes: 0, 1, 2 has edges along +Z and
    // then +Y, whose cross product points to -X, the side it lies on.
    static const int faces[12][3] = {{0, 1, 2}, {2, 3, 0}, {3, 2, 6}, {3, 6, 7}, {6, 2, 1}, {1, 5, 6},
                                     {1, 0, 5}, {5, 0, 4}, {5, 4, 6}, {6, 4, 7}, {7, 4, 0}, {0, 3, 7}};
    for (const auto& f : faces) addTriangle(m, f[0], f[1], f[2]);
    return m;
}

Mesh cylinder(double radius, double height, bool top, bool bottom, bool side)
{
    Mesh m;
    const int n = kCircleSegments;
    // Points 0 to n-1 are the top ring, n to 2n-1 the bottom ring, 2n the top centre and 2n+1 the
    // bottom centre. They are added even for parts switched off, so these numbers hold in every
    // combination.
    for (double y : {height / 2, -height / 2})
        for (int i = 0; i < n; ++i) {
            const double a = divisionAngle(i);
            m.points.emplace_back(radius * std::cos(a), y, radius * std::sin(a));
        }
    m.points.emplace_back(0, height / 2, 0);
    m.points.emplace_back(0, -height / 2, 0);
    for (int i = 0; i < n; ++i) {
        // The last segment wraps to the first point, so the ring has no doubled point at the seam.
        const int j = (i + 1) % n;
        // j comes before i because the angle grows from +X to +Z, which is clockwise seen from
        // above; this order makes the cap face up.
        if (top) addTriangle(m, 2 * n, j, i);
        if (side) {
            addTriangle(m, i, j + n, i + n);
            addTriangle(m, i, j, j + n);
        }
        if (bottom) addTriangle(m, 2 * n + 1, i + n, j + n);
    }
    return m;
}

Mesh cone(double bottomRadius, double height, bool bottom, bool side)
{
    Mesh m;
    const int n = kCircleSegments;
    // Points 0 to n-1 are the base ring, n is the tip and n+1 the centre of the base.
    for (int i = 0; i < n; ++i) {
        const double a = divisionAngle(i);
        m.points.emplace_back(bottomRadius * std::cos(a), -height / 2, bottomRadius * std::sin(a));
    }
    m.points.emplace_back(0, height / 2, 0);
    m.points.emplace_back(0, -height / 2, 0);
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        if (side) addTriangle(m, n, j, i);
        if (bottom) addTriangle(m, n + 1, i, j);
    }
    return m;
}

Mesh sphere(double radius)
{
    Mesh m;
    const int n = kCircleSegments, bands = kCircleSegments / 2;
    // The poles are left out here and added once each below, so they are not repeated around a
    // ring. With 12 segments there would be 6 bands, 5 rings making points 0 to 59, and poles 60
    // and 61.
    for (int i = 1; i < bands; ++i) {
        const double polar = i * kPi / bands;
        for (int j = 0; j < n; ++j) {
            const double a = divisionAngle(j);
            m.points.emplace_back(radius * std::sin(polar) * std::cos(a), radius * std::cos(polar),
                                  radius * std::sin(polar) * std::sin(a));
        }
    }
    const int topPole = (bands - 1) * n, bottomPole = topPole + 1;
    m.points.emplace_back(0, radius, 0);
    m.points.emplace_back(0, -radius, 0);
    for (int j = 0; j < n; ++j) addTriangle(m, topPole, (j + 1) % n, j);
    // The bands - 1 rings have bands - 2 gaps between them, hence the + 2; the bands touching the
    // poles are fans of single triangles.
    for (int b = 0; b + 2 < bands; ++b) {
        const int upper = b * n, lower = upper + n;
        for (int j = 0; j < n; ++j) {
            const int k = (j + 1) % n;
            addTriangle(m, j + upper, k + lower, j + lower);
            addTriangle(m, j + upper, k + upper, k + lower);
        }
    }
    const int last = (bands - 2) * n;
    for (int j = 0; j < n; ++j) addTriangle(m, bottomPole, j + last, (j + 1) % n + last);
    return m;
}

Mesh elevationGrid(int xDimension, int zDimension, double xSpacing, double zSpacing,
                   const std::vector<double>& heights, bool counterClockwise)
{
    Mesh m;
    // x runs fastest, so point (x, z) has index x + z * xDimension. heights is read with the same
    // index and must hold xDimension * zDimension values; this is not checked.
    for (int z = 0; z < zDimension; ++z)
        for (int x = 0; x < xDimension; ++x) m.points.emplace_back(x * xSpacing, heights[x + z * xDimension], z * zSpacing);
    const int X = xDimension;
    for (int z = 0; z + 1 < zDimension; ++z)
        for (int x = 0; x + 1 < xDimension; ++x) {
            const int c = x + z * X;
            // Both cases cut the cell along the same diagonal and differ in winding;
            // counterclockwise makes the triangles face +Y. With four columns, the cell at x = 1,
            // z = 1 has the corners 5, 9, 10 and 6.
            if (counterClockwise) {
                addTriangle(m, c, c + X, c + X + 1);
                addTriangle(m, c, c + X + 1, c + 1);
            } else {
                addTriangle(m, c, c + X + 1, c + X);
                addTriangle(m, c, c + 1, c + X + 1);
            }
        }
    return m;
}

Mesh extrusion(const Extrusion& e, long& work)
{
    Mesh m;
    const int ns = static_cast<int>(e.spine.size()), nc = static_cast<int>(e.crossSection.size());
    if (ns < 2 || nc < 2) return m;
    const Points& s = e.spine;
    // Closed means that the first and last point are exactly equal; a tiny gap leaves the spine
    // open and its caps in place.
    const bool spineClosed = s[0] == s[ns - 1];
    const bool crossSectionClosed = e.crossSection[0] == e.crossSection[nc - 1];

    // The frame of each spine point: columns X, Y, Z.
    std::vector<Vector3d> ys(ns), zs(ns, Vector3d::Zero());
    bool straight = true;
    if (ns > 2) {
        for (int i = 0; i < ns; ++i) {
            const Vector3d *a, *b, *c;   // the triple the frame is taken from
            if (i > 0 && i < ns - 1) {
                a = &s[i - 1], b = &s[i], c = &s[i + 1];
                ys[i] = s[i + 1] - s[i - 1];
            } else if (spineClosed) {
                // Both ends of a closed spine take the same triple across the joint, so the
                // direction there is the same at the first and the last point.
                a = &s[ns - 2], b = &s[0], c = &s[1];
                ys[i] = s[1] - s[ns - 2];
            } else if (i == 0) {
                a = &s[0], b = &s[1], c = &s[2];
                ys[i] = s[1] - s[0];
            } else {
                a = &s[ns - 3], b = &s[ns - 2], c = &s[ns - 1];
                ys[i] = s[ns - 1] - s[ns - 2];
            }
            // Zero when the three points lie on one line; the steps below fill such gaps from
            // neighbours.
            zs[i] = (*c - *b).cross(*a - *b);
        }
        int first = -1;
        for (int i = 0; i < ns && first < 0; ++i)
            if (zs[i] != Vector3d::Zero()) first = i;
        straight = first < 0;
        if (!straight) {
            // Points before the first bend take its Z, and later straight stretches repeat the one
            // before them. This must come before the sign pass, where a zero vector would give a
            // dot product of 0 and break the comparison between neighbours.
            for (int i = 0; i < first; ++i) zs[i] = zs[first];
            for (int i = first + 1; i < ns; ++i)
                if (zs[i] == Vector3d::Zero()) zs[i] = zs[i - 1];
            // The cross product changes sign when the spine bends the other way; flipping it back
            // keeps the cross-section from turning half round between two points.
            for (int i = 1; i < ns; ++i)
                if (zs[i].dot(zs[i - 1]) < 0) zs[i] = -zs[i];
        }
    } else {
        ys[0] = ys[1] = s[1] - s[0];
    }
    std::vector<Matrix3d> frames(ns);
    for (int i = 0; i < ns; ++i) {
        const Vector3d y = ys[i].normalized();
        if (straight) {
            // A spine along +Y gives a zero axis and angle 0, hence the identity: the
            // cross-section stays in the XZ plane.
            frames[i] = rodrigues(Vector3d(y.z(), 0, -y.x()), std::acos(std::max(-1.0, std::min(1.0, y.y()))));
        } else {
            const Vector3d z = zs[i].normalized();
            frames[i].col(0) = y.cross(z);
            frames[i].col(1) = y;
            frames[i].col(2) = z;
        }
    }
    // A list shorter than the spine repeats its last entry. The list must not be empty, since
    // size() - 1 would wrap around.
    auto element = [](const auto& list, int i) { return list[std::min<std::size_t>(i, list.size() - 1)]; };
    for (int i = 0; i < ns; ++i) {
        const Eigen::Vector2d scale = e.scale.size() == 1 ? e.scale[0] : element(e.scale, i);
        const Eigen::Vector4d o = e.orientation.size() == 1 ? e.orientation[0] : element(e.orientation, i);
        const Matrix3d orientation = rodrigues(o.head<3>(), o[3]);
        // Scale first, then orientation, then the frame, then the move to the spine point. The
        // cross-section's second coordinate becomes Z before it is turned. The points of spine
        // point i start at i * nc.
        for (const Eigen::Vector2d& c : e.crossSection)
            m.points.push_back(frames[i] * (orientation * Vector3d(c.x() * scale.x(), 0, c.y() * scale.y())) + s[i]);
    }
    for (int i = 0; i + 1 < ns; ++i) {
        const int u = i * nc, l = (i + 1) * nc;
        for (int j = 0; j + 1 < nc; ++j) {
            if (e.counterClockwise) {
                addTriangle(m, j + u, j + 1 + l, j + l);
                addTriangle(m, j + u, j + 1 + u, j + 1 + l);
            } else {
                addTriangle(m, j + u, j + l, j + 1 + l);
                addTriangle(m, j + u, j + 1 + l, j + 1 + u);
            }
        }
    }
    if (!spineClosed) {
        // A closed cross-section repeats its first point at the end; the cap polygon leaves that
        // one out, so a square given by five points has four corners.
        const int corners = nc - (crossSectionClosed ? 1 : 0);
        auto cap = [&](int base, bool reversed) {
            std::vector<int> polygon;
            for (int j = 0; j < corners; ++j) polygon.push_back(base + j);
            if (corners < 3) return;
            for (const auto& t : splitPolygon(m.points, polygon, work)) {
                if (reversed) addTriangle(m, polygon[t[0]], polygon[t[2]], polygon[t[1]]);
                else addTriangle(m, polygon[t[0]], polygon[t[1]], polygon[t[2]]);
            }
        };
        // The two caps are wound in opposite ways, since their outer sides look in opposite
        // directions along the spine.
        if (e.beginCap) cap(0, e.counterClockwise);
        if (e.endCap) cap((ns - 1) * nc, !e.counterClockwise);
    }
    return m;
}

// Cuts off ears: a convex corner whose triangle holds no other remaining corner becomes a triangle
// and leaves the list, until fewer than three corners remain. A square gives {3, 0, 1} and then
// {3, 1, 2}. The triples are positions in polygon and keep its winding.
std::vector<std::array<int, 3> > splitPolygon(const Points& points, const std::vector<int>& polygon, long& work)
{
    std::vector<std::array<int, 3> > out;
    const int n = static_cast<int>(polygon.size());
    if (n < 3) return out;
    if (n == 3) {
        out.push_back({{0, 1, 2}});
        return out;
    }
    auto at = [&](int position) -> const Vector3d& { return points[polygon[position]]; };
    // A polygon of 100 points needs 10000 left to start. The counter is charged per corner
    // examined and may drop below zero within one polygon; later ones then get the fan, while
    // triangles are handled above and cost nothing.
    if (work < static_cast<long>(n) * n) {
        // Out of budget: a fan from the last point.
        for (int i = 0; i + 2 < n; ++i) out.push_back({{n - 1, i, i + 1}});
        return out;
    }
    Vector3d turn = Vector3d::Zero();
    // The sum is twice the polygon's area vector: parts swept the wrong way at concave corners
    // cancel out, so it gives the direction of winding as a whole.
    for (int i = 1; i + 1 < n; ++i) turn += (at(i) - at(0)).cross(at(i + 1) - at(0));
    std::vector<int> left(n);
    for (int i = 0; i < n; ++i) left[i] = i;
    while (left.size() >= 3) {
        const int m = static_cast<int>(left.size());
        bool cut = false;
        for (int i = 0; i < m && !cut; ++i) {
            const int P = left[(i + m - 1) % m], E = left[i], N = left[(i + 1) % m];
            const Vector3d a = at(E) - at(P), b = at(N) - at(P);
            const Vector3d axb = a.cross(b);
            // The first term is the distance of N from the line through P and E, the second that
            // of N from P. When both are tiny the outline runs out to E and straight back, so E is
            // dropped without a triangle.
            if (axb.norm() / a.norm() + b.norm() < 1e-4) {
                left.erase(left.begin() + i);
                cut = true;
            } else if (turn.dot(axb) > 0) {
                bool inside = false;
                // Charged before the scan at the full list length, even if the scan stops early.
                work -= m;
                for (int q : left) {
                    if (q == P || q == E || q == N) continue;
                    const Vector3d& Q = at(q);
                    // Strictly inside on all three edges: a corner lying on an edge does not block
                    // the ear.
                    if (((at(P) - Q).cross(at(E) - Q)).dot(turn) > 0 && ((at(E) - Q).cross(at(N) - Q)).dot(turn) > 0 &&
                        ((at(N) - Q).cross(at(P) - Q)).dot(turn) > 0) {
                        inside = true;
                        break;
                    }
                }
                if (!inside) {
                    out.push_back({{P, E, N}});
                    left.erase(left.begin() + i);
                    cut = true;
                }
            }
        }
        // A full round without a cut would repeat for ever, as nothing has changed; the triangles
        // found so far are returned.
        if (!cut) break;
    }
    return out;
}

FaceSetSplit splitFaces(const Points& points, const std::vector<int>& coordIndex, bool counterClockwise, long& work)
{
    FaceSetSplit out;
    std::vector<int> polygon, positions;
    int face = 0;
    // Runs one step past the end so that a last face without a closing negative index is still
    // cut.
    for (std::size_t i = 0; i <= coordIndex.size(); ++i) {
        const bool end = i == coordIndex.size();
        if (!end && coordIndex[i] >= 0) {
            if (coordIndex[i] < static_cast<int>(points.size())) {
                polygon.push_back(coordIndex[i]);
                positions.push_back(static_cast<int>(i));
            } else {
                // The face goes on without this point. positions keeps the place in coordIndex of
                // the points that remain, so the corners still match their per-corner data.
                ++out.skipped;
            }
            continue;
        }
        // Avoids a face after a final terminator. An empty face between two terminators does
        // advance the number, which keeps face numbers in step with the file.
        if (end && polygon.empty()) break;
        for (const auto& t : splitPolygon(points, polygon, work)) {
            // Swapping the first and last corner reverses the winding. For 0 1 2 -1 2 3 0 the
            // corners refer to places 0, 1, 2 and 4, 5, 6.
            const int order[3] = {counterClockwise ? t[0] : t[2], t[1], counterClockwise ? t[2] : t[0]};
            for (int c : order) {
                out.triangles.push_back(polygon[c]);
                out.cornerOfTriangle.push_back(positions[c]);
            }
            out.faceOfTriangle.push_back(face);
        }
        polygon.clear();
        positions.clear();
        ++face;
    }
    return out;
}

} // namespace triangulation
} // namespace hrp
