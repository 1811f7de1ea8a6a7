/*
 * Rewrites a body description so that its links and sensors refer to bounding boxes instead of
 * meshes. For each link, trianglesOf gathers the referenced triangles in the link's frame, boxesOf
 * splits them into a tree and picks a level, and replaceByBoxes turns that level into new
 * references. The box shapes of the whole body collect in one list, and a reference's shape index
 * is a position in it. The old shapes must stay in place until the last link is done, since the
 * triangles are read from them.
 */
#include "BoundingBoxes.h"

#include <hrpVrml/Triangulation.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

typedef Eigen::AlignedBox3d Box;

struct Triangle
{
    Eigen::Vector3d corner[3];
    Eigen::Vector3d centre() const { return (corner[0] + corner[1] + corner[2]) / 3.0; }
};

// A node is a leaf while low is null. It owns its children, so raw pointers into the tree hold
// only as long as the root lives.
struct TreeNode
{
    Box box;
    std::vector<Triangle> triangles;   // cleared once split
    std::unique_ptr<TreeNode> low, high;
    int depth = 0;
    std::size_t count = 0;             // triangles below
};

Box boundsOf(const std::vector<Triangle>& triangles)
{
    // A default Eigen box is empty, and the first extend() sets both of its corners.
    Box box;
    for (const Triangle& t : triangles)
        for (const Eigen::Vector3d& c : t.corner) box.extend(c);
    return box;
}

TreeNode* makeNode(std::vector<Triangle> triangles, int depth)
{
    TreeNode* node = new TreeNode;
    node->box = boundsOf(triangles);
    node->count = triangles.size();
    node->depth = depth;
    // Moved last, because the box and the count are taken from the list above.
    node->triangles = std::move(triangles);
    return node;
}

// Splits a node with more than one triangle into two halves at the median
// centre along the widest extent of the centres.
bool split(TreeNode& node)
{
    // False leaves the node untouched, which tells boxesOf to keep it as a leaf.
    if (node.low || node.triangles.size() < 2) return false;
    Box centres;
    for (const Triangle& t : node.triangles) centres.extend(t.centre());
    int axis;
    centres.sizes().maxCoeff(&axis);
    std::vector<Triangle>& t = node.triangles;
    // Halving by count leaves neither side empty, even when all centres coincide: 5 triangles give
    // 2 and 3.
    const std::size_t half = t.size() / 2;
    std::nth_element(t.begin(), t.begin() + half, t.end(),
                     [axis](const Triangle& a, const Triangle& b) { return a.centre()[axis] < b.centre()[axis]; });
    node.low.reset(makeNode(std::vector<Triangle>(t.begin(), t.begin() + half), node.depth + 1));
    node.high.reset(makeNode(std::vector<Triangle>(t.begin() + half, t.end()), node.depth + 1));
    node.triangles.clear();
    return true;
}

// m holds three rows of four, with the translation in m[3], m[7] and m[11]. With an identity
// rotation and m[3] = 5, the point (1, 0, 0) becomes (6, 0, 0).
Eigen::Vector3d transformed(const CORBA::Double m[12], const Eigen::Vector3d& p)
{
    return Eigen::Vector3d(m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
                           m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]);
}

// The triangles of some shape references, in the frame of their owner.
std::vector<Triangle> trianglesOf(const OpenHRP::TransformedShapeIndexSequence& refs,
                                  const OpenHRP::ShapeInfoSequence& shapes)
{
    std::vector<Triangle> out;
    for (CORBA::ULong r = 0; r < refs.length(); ++r) {
        const CORBA::Short index = refs[r].shapeIndex;
        // References outside the shape list are skipped, negative ones included.
        if (index < 0 || static_cast<CORBA::ULong>(index) >= shapes.length()) continue;
        const OpenHRP::ShapeInfo& shape = shapes[index];
        const CORBA::ULong vertexCount = shape.vertices.length() / 3;
        // Comparing k + 2 drops an incomplete last triple, so 7 indices give 2 triangles, and
        // avoids the unsigned wrap that length() - 2 would have on short lists.
        for (CORBA::ULong k = 0; k + 2 < shape.triangles.length(); k += 3) {
            Triangle t;
            bool inside = true;
            for (int c = 0; c < 3; ++c) {
                const CORBA::Long v = shape.triangles[k + c];
                // One bad vertex index drops the whole triangle, not just the corner.
                if (v < 0 || static_cast<CORBA::ULong>(v) >= vertexCount) {
                    inside = false;
                    break;
                }
                t.corner[c] = transformed(refs[r].transformMatrix,
                                          Eigen::Vector3d(shape.vertices[3 * v], shape.vertices[3 * v + 1], shape.vertices[3 * v + 2]));
            }
            if (inside) out.push_back(t);
        }
    }
    return out;
}

// The boxes of one level of the tree of `triangles`.
std::vector<Box> boxesOf(std::vector<Triangle> triangles, int value, OpenHRP::ModelLoader::AABBdataType type)
{
    // No triangles means no boxes, so the owner ends up with no shape references.
    if (triangles.empty()) return {};
    std::unique_ptr<TreeNode> root(makeNode(std::move(triangles), 0));
    std::vector<TreeNode*> level{root.get()};
    if (type == OpenHRP::ModelLoader::AABB_DEPTH) {
        // Nodes that cannot split are carried down unchanged. With 3 triangles and value 2, the
        // levels hold 3, then 1 and 2, then 1, 1 and 1. A value of 0 keeps the root alone.
        for (int depth = 0; depth < value; ++depth) {
            std::vector<TreeNode*> next;
            for (TreeNode* n : level) {
                if (split(*n)) {
                    next.push_back(n->low.get());
                    next.push_back(n->high.get());
                } else {
                    next.push_back(n);
                }
            }
            level.swap(next);
        }
    } else {
        // The level starts with the root, so a value below 1 still gives one box. With 5 triangles
        // and value 3, the counts go from 5 to 2 and 3, then to 2, 1 and 2.
        while (static_cast<int>(level.size()) < value) {
            auto largest = std::max_element(level.begin(), level.end(),
                                            [](const TreeNode* a, const TreeNode* b) { return a->count < b->count; });
            TreeNode* n = *largest;
            // If the node with the most triangles cannot split, no other can.
            if (!split(*n)) break;
            *largest = n->low.get();
            // Comes after the write through largest, since push_back may reallocate and invalidate
            // that iterator.
            level.push_back(n->high.get());
        }
    }
    std::vector<Box> out;
    for (const TreeNode* n : level) out.push_back(n->box);
    return out;
}

// Appends a box shape and returns a reference to it, placed at the box centre.
OpenHRP::TransformedShapeIndex addBox(const Box& box, std::vector<hrp::ShapeDescription>& boxes)
{
    hrp::ShapeDescription shape;
    shape.primitive = hrp::ShapeDescription::BOX;
    const Eigen::Vector3d size = box.sizes();
    shape.parameters = {static_cast<float>(size[0]), static_cast<float>(size[1]), static_cast<float>(size[2])};
    const hrp::triangulation::Mesh mesh = hrp::triangulation::box(size[0], size[1], size[2]);
    for (const Eigen::Vector3d& p : mesh.points)
        for (int k = 0; k < 3; ++k) shape.vertices.push_back(static_cast<float>(p[k]));
    shape.triangles = mesh.triangles;
    boxes.push_back(shape);
    OpenHRP::TransformedShapeIndex ref;
    const Eigen::Vector3d centre = box.center();
    // No rotation, only a shift to the centre, in the row layout that transformed() reads.
    const double matrix[12] = {1, 0, 0, centre[0], 0, 1, 0, centre[1], 0, 0, 1, centre[2]};
    std::copy(matrix, matrix + 12, ref.transformMatrix);
    ref.inlinedShapeTransformMatrixIndex = -1;
    // The shape was pushed above, so its position is the size less one.
    ref.shapeIndex = static_cast<CORBA::Short>(std::min<std::size_t>(boxes.size() - 1, 32767));
    return ref;
}

void replaceByBoxes(OpenHRP::TransformedShapeIndexSequence& refs, const std::vector<Box>& level,
                    std::vector<hrp::ShapeDescription>& boxes)
{
    refs.length(static_cast<CORBA::ULong>(level.size()));
    for (CORBA::ULong i = 0; i < refs.length(); ++i) refs[i] = addBox(level[i], boxes);
}

} // namespace

void replaceShapesByBoxes(hrp::BodyInfoData& data, const OpenHRP::ShortSequence& perLink,
                          OpenHRP::ModelLoader::AABBdataType type)
{
    std::vector<hrp::ShapeDescription> boxes;
    for (CORBA::ULong i = 0; i < data.links.length(); ++i) {
        OpenHRP::LinkInfo& link = data.links[i];
        // Both defaults give a single box: depth 0 is the root, and so is a count of 1.
        const int value = i < perLink.length() ? perLink[i] : (type == OpenHRP::ModelLoader::AABB_DEPTH ? 0 : 1);
        std::vector<Box> level = boxesOf(trianglesOf(link.shapeIndices, data.shapes), value, type);
        for (CORBA::ULong s = 0; s < link.sensors.length(); ++s) {
            // Depth 0 gives one box, or none for a sensor without triangles.
            std::vector<Box> one = boxesOf(trianglesOf(link.sensors[s].shapeIndices, data.shapes), 0,
                                           OpenHRP::ModelLoader::AABB_DEPTH);
            replaceByBoxes(link.sensors[s].shapeIndices, one, boxes);
        }
        // Link boxes follow those of the link's sensors in the list: on a first link with one
        // sensor box and two of its own, the sensor gets index 0 and the link 1 and 2.
        replaceByBoxes(link.shapeIndices, level, boxes);
        // The new references carry matrix index -1, so nothing on the link points into this table
        // any more.
        link.inlinedShapeTransformMatrices.length(0);
        for (CORBA::ULong s = 0; s < link.segments.length(); ++s) link.segments[s].shapeIndices.length(0);
        // Keeps the per-link copy of the references equal to the link's own, so it must follow the
        // replacement.
        if (i < data.linkShapeIndices.length()) data.linkShapeIndices[i] = link.shapeIndices;
    }
    hrp::ModelDescription boxModel;
    boxModel.shapes = boxes;
    hrp::BodyInfoData boxData;
    hrp::toBodyInfoData(boxModel, boxData);
    // Only the shapes are taken over; the other members of data stay as they are.
    data.shapes = boxData.shapes;
}
