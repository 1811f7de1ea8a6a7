// Bounding boxes in place of a body's shapes, as getBodyInfoEx and
// loadBodyInfoEx answer them for a non-empty AABBdata: each link's triangles
// are split into a box tree (halves at the median along the widest extent,
// one triangle per leaf), and a level of that tree replaces the link's shapes.
#ifndef MODELLOADER_BOUNDINGBOXES_H_INCLUDED
#define MODELLOADER_BOUNDINGBOXES_H_INCLUDED

#include <OpenHRP/BodyInfoConversion.h>

/// perLink[i] is link i's tree depth (AABB_DEPTH: the boxes at that depth,
/// and leaves above it) or box count (AABB_NUM: the box with most triangles
/// split until there are that many, or none is left to split); links beyond
/// the list get one box. A sensor's shapes become one box in its frame.
/// Every shape of the body is then a box (SP_BOX, no appearance); segments
/// lose their shape positions.
void replaceShapesByBoxes(hrp::BodyInfoData& data, const OpenHRP::ShortSequence& perLink,
                          OpenHRP::ModelLoader::AABBdataType type);

#endif
