// Normals and default texture coordinates of a triangle mesh that its file
// does not give, generated the way the model loader's clients expect them.
#ifndef HRPVRML_SRC_SURFACEATTRIBUTES_H_INCLUDED
#define HRPVRML_SRC_SURFACEATTRIBUTES_H_INCLUDED

#include <hrpVrml/Triangulation.h>

#include <Eigen/Core>

#include <vector>

namespace hrp {
namespace surface {

struct Normals
{
    std::vector<Eigen::Vector3d> vectors;   ///< in creation order
    std::vector<int> indices;               ///< 3 per triangle per vertex, else 1
    bool perVertex = false;
};

/// creaseAngle <= 0: one normal per triangle, equal ones (within DBL_EPSILON)
/// among the triangle's vertices' shared; else one per corner, the face
/// normal plus those of the other faces at that vertex within the crease
/// angle, normalised. A face normal is (v1 - v0) x (v2 - v0), normalised
/// unless every component is at most 1e-12 (then kept as it is). Smoothing
/// and sharing look at up to 256 distinct normals per vertex.
Normals generateNormals(const triangulation::Mesh& mesh, double creaseAngle);

/// Texture coordinates and their indices (one per triangle corner).
struct TexCoords
{
    std::vector<Eigen::Vector2d> points;
    std::vector<int> indices;
};

/// A face set: each point by the two longest sides of the bounding box, the
/// longer one along s, scaled by it (aspect kept); indices are the triangles.
TexCoords boundingBoxTexCoords(const triangulation::Mesh& mesh);
/// A Box: the four corners of the image, each face mapped whole.
TexCoords boxTexCoords(const triangulation::Mesh& mesh);
/// A Cylinder, Cone or Sphere: s around the axis from the back (-Z) towards
/// -X, t up the side (the sphere's by polar angle), caps as discs.
TexCoords cylinderTexCoords(const triangulation::Mesh& mesh);
TexCoords coneTexCoords(const triangulation::Mesh& mesh);
TexCoords sphereTexCoords(const triangulation::Mesh& mesh, double radius);
/// An ElevationGrid: the grid spread over the image.
TexCoords elevationGridTexCoords(const triangulation::Mesh& mesh, int xDimension, int zDimension, double xSpacing,
                                 double zSpacing);
/// An Extrusion: s along the cross-section and t along the spine by length;
/// each cap (asked for) a block of its own, the cross-section's bounding box
/// over the image.
TexCoords extrusionTexCoords(const triangulation::Mesh& mesh, const triangulation::Extrusion& e);

} // namespace surface
} // namespace hrp

#endif
