// The page's scene made from the model loader's answer: each link's shapes
// with their placement and appearance, the joint limits, and vision sensor 0.
#pragma once

#include "SceneDescription.h"

#include <OpenHRP/BodyInfoConversion.h>

#include <string>

namespace viewer
{
// Converts what a BodyInfo answers (name, links, shapes, appearances,
// materials; loaded with geometry). Each link gets the shapes of its
// shapeIndices and of its sensors' shapeIndices, placed in the link's frame.
// Box, cylinder, cone and sphere stay primitives; a mesh, a plane, a cylinder
// or cone with a face left out, or a primitive with too few parameters is
// drawn from its triangles. Colours: per triangle corner or per triangle,
// through colorIndices (or the vertex / triangle number when they are
// empty), else the material's diffuse colour. Returns false with *error set
// (one line) when a link names a parent that does not come before it or a
// shape, appearance or material index points past its list.
bool sceneFromBodyInfo(const hrp::BodyInfoData& info, SceneDescription& scene, std::string* error);
}  // namespace viewer
