// Triangle meshes of the VRML primitives and of indexed face sets, in the
// shape's own frame (VRML's: cylinders and cones along +Y, centred).
#ifndef HRPVRML_TRIANGULATION_H_INCLUDED
#define HRPVRML_TRIANGULATION_H_INCLUDED

#include <hrpVrml/ModelDescription.h>

#include <vector>

namespace hrp {
namespace triangulation {

/// Segments of a full circle in cylinders, cones and spheres (spheres have
/// half as many latitude bands).
const int kCircleSegments = 20;

void box(double x, double y, double z, ShapeDescription& out);
void cylinder(double radius, double height, bool top, bool bottom, bool side, ShapeDescription& out);
void cone(double bottomRadius, double height, bool bottom, bool side, ShapeDescription& out);
void sphere(double radius, ShapeDescription& out);

/// Faces of an indexed set, each polygon (ended by -1 or the end of the list)
/// split into a fan from its first corner. Per-corner attribute indices
/// (normals, colours, texture coordinates) follow the same split: `corner`
/// holds one index per coordIndex entry, `face` one per polygon; whichever is
/// non-null is mapped into the matching triangle list. Polygons with fewer
/// than three corners are dropped. counterClockwise false reverses the winding.
struct FaceSetSplit
{
    std::vector<int> triangles;            ///< vertex index triples
    std::vector<int> cornerOfTriangle;     ///< coordIndex position of each triangle corner
    std::vector<int> faceOfTriangle;       ///< polygon number of each triangle
};
FaceSetSplit splitFaces(const std::vector<int>& coordIndex, bool counterClockwise);

} // namespace triangulation
} // namespace hrp

#endif
