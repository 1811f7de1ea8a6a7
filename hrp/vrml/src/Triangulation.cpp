/*
 * Turns box, cylinder, cone and sphere dimensions into indexed triangle meshes centred on the
 * origin with Y as the axis, and cuts polygon lists into triangles. The shape builders append to
 * the caller's ShapeDescription without clearing it: they add vertices first, keep the returned
 * indices, then add triangles that refer to them. splitFaces works on indices alone and returns
 * its own result.
 */
#include <hrpVrml/Triangulation.h>

#include <cmath>

namespace hrp {
namespace triangulation {

namespace {

int addVertex(ShapeDescription& out, double x, double y, double z)
{
    out.vertices.push_back(static_cast<float>(x));
    out.vertices.push_back(static_cast<float>(y));
    out.vertices.push_back(static_cast<float>(z));
    // Three floats make one vertex, so with 9 floats stored the newest index is 9 / 3 - 1 = 2.
    // This holds only while the array length stays a multiple of three.
    return static_cast<int>(out.vertices.size() / 3 - 1);
}

void addTriangle(ShapeDescription& out, int a, int b, int c)
{
    out.triangles.push_back(a);
    out.triangles.push_back(b);
    out.triangles.push_back(c);
}

// Rings of kCircleSegments vertices at height y; returns the first index.
int addRing(ShapeDescription& out, double radius, double y)
{
    const int first = static_cast<int>(out.vertices.size() / 3);
    for (int i = 0; i < kCircleSegments; ++i) {
        const double angle = 2.0 * M_PI * i / kCircleSegments;
        // Angle 0 lies on +Z and grows towards +X, which is counter-clockwise seen from +Y. The
        // winding in the callers depends on this direction.
        addVertex(out, radius * std::sin(angle), y, radius * std::cos(angle));
    }
    return first;
}

// A disc closing a ring; facing +Y when up, else -Y.
void addDisc(ShapeDescription& out, int ring, double y, bool up)
{
    const int centre = addVertex(out, 0.0, y, 0.0);
    for (int i = 0; i < kCircleSegments; ++i) {
        // The modulo joins the last segment back to the first ring vertex.
        const int a = ring + i, b = ring + (i + 1) % kCircleSegments;
        if (up) addTriangle(out, centre, a, b);
        else addTriangle(out, centre, b, a);
    }
}

} // namespace

void box(double x, double y, double z, ShapeDescription& out)
{
    const double hx = x / 2, hy = y / 2, hz = z / 2;
    // Bits 0, 1 and 2 of the index select the positive x, y and z side, so corner 5 is (hx, -hy,
    // hz). The face table relies on this numbering.
    for (int i = 0; i < 8; ++i) addVertex(out, i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz);
    // Two triangles per face, counter-clockwise seen from outside.
    static const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& f : faces) {
        addTriangle(out, f[0], f[1], f[2]);
        addTriangle(out, f[0], f[2], f[3]);
    }
}

void cylinder(double radius, double height, bool top, bool bottom, bool side, ShapeDescription& out)
{
    // Both rings are added whatever the flags say; the side and the discs share their vertices.
    const int upper = addRing(out, radius, height / 2);
    const int lower = addRing(out, radius, -height / 2);
    if (side) {
        for (int i = 0; i < kCircleSegments; ++i) {
            const int j = (i + 1) % kCircleSegments;
            addTriangle(out, upper + i, lower + i, lower + j);
            addTriangle(out, upper + i, lower + j, upper + j);
        }
    }
    if (top) addDisc(out, upper, height / 2, true);
    if (bottom) addDisc(out, lower, -height / 2, false);
}

void cone(double bottomRadius, double height, bool bottom, bool side, ShapeDescription& out)
{
    const int lower = addRing(out, bottomRadius, -height / 2);
    if (side) {
        const int apex = addVertex(out, 0.0, height / 2, 0.0);
        for (int i = 0; i < kCircleSegments; ++i) addTriangle(out, apex, lower + i, lower + (i + 1) % kCircleSegments);
    }
    if (bottom) addDisc(out, lower, -height / 2, false);
}

void sphere(double radius, ShapeDescription& out)
{
    const int bands = kCircleSegments / 2;
    const int north = addVertex(out, 0.0, radius, 0.0);
    std::vector<int> rings;
    // The poles are single vertices, so rings cover only the bands between them. At least one ring
    // must exist for front() and back() below, which needs kCircleSegments to be 4 or more.
    for (int b = 1; b < bands; ++b) {
        const double polar = M_PI * b / bands;
        rings.push_back(addRing(out, radius * std::sin(polar), radius * std::cos(polar)));
    }
    const int south = addVertex(out, 0.0, -radius, 0.0);
    for (int i = 0; i < kCircleSegments; ++i) {
        const int j = (i + 1) % kCircleSegments;
        addTriangle(out, north, rings.front() + i, rings.front() + j);
        for (std::size_t r = 0; r + 1 < rings.size(); ++r) {
            addTriangle(out, rings[r] + i, rings[r + 1] + i, rings[r + 1] + j);
            addTriangle(out, rings[r] + i, rings[r + 1] + j, rings[r] + j);
        }
        // j comes before i here, the reverse of the north cap, so that the triangle faces outwards
        // at the bottom.
        addTriangle(out, south, rings.back() + j, rings.back() + i);
    }
}

FaceSetSplit splitFaces(const std::vector<int>& coordIndex, bool counterClockwise)
{
    FaceSetSplit out;
    std::size_t start = 0;
    int face = 0;
    // Running one step past the end closes a last face that has no negative terminator.
    for (std::size_t i = 0; i <= coordIndex.size(); ++i) {
        if (i < coordIndex.size() && coordIndex[i] >= 0) continue;
        // Fans out from the first corner, which suits convex faces: 0 1 2 3 -1 gives (0, 1, 2) and
        // (0, 2, 3). Faces with fewer than three corners yield no triangles.
        for (std::size_t k = start + 1; k + 1 < i; ++k) {
            std::size_t corners[3] = {start, k, k + 1};
            if (!counterClockwise) std::swap(corners[1], corners[2]);
            for (std::size_t c : corners) {
                out.triangles.push_back(coordIndex[c]);
                // Stores the position in coordIndex, not the vertex index, so other per-corner
                // data can be looked up in the same order.
                out.cornerOfTriangle.push_back(static_cast<int>(c));
            }
            out.faceOfTriangle.push_back(face);
        }
        // A terminated face takes a number even when it is empty or degenerate, so later faces
        // keep their place in the input.
        if (i > start || i < coordIndex.size()) ++face;
        start = i + 1;
    }
    return out;
}

} // namespace triangulation
} // namespace hrp
