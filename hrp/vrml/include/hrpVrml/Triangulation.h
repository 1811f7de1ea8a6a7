// Triangle meshes of the VRML geometry nodes, in the shape's own frame
// (VRML's: cylinders and cones along +Y, centred), in double precision and in
// the fixed vertex and triangle order the model loader's clients know:
// primitives with 20 divisions, polygons split by ear clipping, extrusions
// and elevation grids as their nodes describe them.
#ifndef HRPVRML_TRIANGULATION_H_INCLUDED
#define HRPVRML_TRIANGULATION_H_INCLUDED

#include <Eigen/Core>

#include <array>
#include <vector>

namespace hrp {
namespace triangulation {

/// Divisions of a full circle in cylinders, cones and spheres (spheres have
/// half as many latitude bands).
const int kCircleSegments = 20;

typedef std::vector<Eigen::Vector3d> Points;

struct Mesh
{
    Points points;
    std::vector<int> triangles;            ///< vertex index triples
};

/// 8 vertices k = 0..7 at (+-x/2, +-y/2, +-z/2) with the signs of x - - - - +
/// + + +, y - - + + - - + +, z - + + - - + + -; 12 triangles, two per face in
/// the order -x, +y, +z, -y, +x, -z.
Mesh box(double x, double y, double z);
/// 42 vertices: the top ring 0..19 (r cos a_i, h/2, r sin a_i), a_i = i 2 pi / 20,
/// the bottom ring 20..39, the top centre 40, the bottom centre 41. Per i: the
/// top triangle, two side triangles, the bottom triangle, each part only
/// when asked for (the vertices stay).
Mesh cylinder(double radius, double height, bool top, bool bottom, bool side);
/// 22 vertices: the ring 0..19 at -h/2, the apex 20, the bottom centre 21.
/// Per i: the side triangle, the bottom triangle.
Mesh cone(double bottomRadius, double height, bool bottom, bool side);
/// 182 vertices: rings 1..9 (polar angle i pi / 10) of 20, then the top and
/// bottom poles; the top cap's triangles, the bands' from the top down, the
/// bottom cap's.
Mesh sphere(double radius);

/// Heights of an xDimension x zDimension grid, row by row along x, at
/// (x xSpacing, height, z zSpacing); two triangles per cell.
Mesh elevationGrid(int xDimension, int zDimension, double xSpacing, double zSpacing,
                   const std::vector<double>& heights, bool counterClockwise);

/// An Extrusion node's fields (crossSection as (x, z) pairs, scale as pairs,
/// orientation as axis-angle quadruples with unit axes).
struct Extrusion
{
    std::vector<Eigen::Vector2d> crossSection;
    Points spine;
    std::vector<Eigen::Vector2d> scale{Eigen::Vector2d(1, 1)};
    std::vector<Eigen::Vector4d> orientation{Eigen::Vector4d(0, 0, 1, 0)};
    bool beginCap = true, endCap = true, counterClockwise = true;
};
/// Inside-tests of ear clipping one load may spend (see splitPolygon).
const long kEarClippingWork = 100000000;

/// spine.size() x crossSection.size() vertices, spine point major (a closing
/// cross-section point is kept); the sides' triangles, then the caps' (only
/// for an open spine). Each spine point's frame follows the spine as VRML
/// describes it; a straight spine, or one of two points, turns the +Y axis
/// onto the spine by the rotation about (y.z, 0, -y.x) through acos(y.y)
/// (so a spine along -Y keeps the identity). Empty when either list has
/// fewer than two points. The caps are split as splitPolygon does.
Mesh extrusion(const Extrusion& e, long& work);

/// The ear-clipping split of one polygon (point indices, at least three):
/// triples of positions in `polygon`, each (P, E, N) of an ear cut off, in
/// the order cut. Three points give (0, 1, 2). An ear E between P and N is
/// cut when the polygon turns the same way there as it does in all (no
/// other point strictly inside the triangle); a nearly straight corner
/// (|a x b| / |a| + |b| < 1e-4, a = E - P, b = N - P) is dropped without a
/// triangle. What remains when no corner qualifies is lost. `work` counts
/// down the inside-tests; a polygon that would need more than is left is
/// split as a fan from its last point (what ear clipping gives a convex
/// polygon), so a hostile file cannot make a load take minutes.
std::vector<std::array<int, 3> > splitPolygon(const Points& points, const std::vector<int>& polygon, long& work);

/// The polygons of an indexed face set (each run of coordIndex entries up to
/// a negative one, the last one also without it), split into triangles.
/// Entries that name no point are skipped (counted in `skipped`); polygons of
/// fewer than three points give nothing. counterClockwise false reverses each
/// triangle (N, E, P). Polygons are split by splitPolygon.
struct FaceSetSplit
{
    std::vector<int> triangles;            ///< vertex index triples
    std::vector<int> cornerOfTriangle;     ///< coordIndex position of each triangle corner
    std::vector<int> faceOfTriangle;       ///< polygon number of each triangle
    int skipped = 0;
};
FaceSetSplit splitFaces(const Points& points, const std::vector<int>& coordIndex, bool counterClockwise, long& work);

} // namespace triangulation
} // namespace hrp

#endif
