/*
 * Turns the parsed fields of a VRML node into typed C++ values. The readers look a field up by
 * name, check which of its lists (numbers, strings, bools, nodes) are filled, and give the
 * caller's fallback or an empty result when it is absent. Fixed-size numeric readers go through
 * numbersOf, which settles the count before a number is subscripted, while the list readers accept
 * any length. A malformed value leaves by exception, through fail or failLinkValue. protoBody
 * works on whole nodes instead: it copies a PROTO's body and fills in the instance's values, so
 * that the same readers can be used on the result.
 */
#include "FieldReading.h"

#include <Eigen/Geometry>

#include <cmath>
#include <map>

namespace hrp {
namespace fields {

using vrml::FieldValue;
using vrml::Node;
using vrml::NodePtr;

void fail(const Node& node, const vrml::Position& pos, const std::string& message)
{
    throw vrml::Error(vrml::describe(node.file, pos, message));
}

void failLinkValue(const std::string& message)
{
    throw vrml::Error("Unnamed JointNode: " + message);
}

// Null means absence and nothing else, since a wrong count or a value of another kind throws.
// Callers may therefore index numbers[0] to numbers[count - 1] without a further check.
const FieldValue* numbersOf(const Node& node, const char* name, std::size_t count)
{
    const FieldValue* f = node.field(name);
    if (!f) return nullptr;
    if (f->numbers.size() != count || !f->strings.empty() || !f->bools.empty() || !f->nodes.empty()) {
        // Four-number fields, the rotations, are reported without file or position: three numbers
        // where four are due give "Unnamed JointNode: illegal size of a matrix field".
        if (count > 3) failLinkValue("illegal size of a matrix field");
        fail(node, f->pos, "illegal " + std::string(count == 1 ? "number" : "vector") + " value");
    }
    return f;
}

void requireFinite(const Node& node, const FieldValue& f)
{
    for (double x : f.numbers)
        if (!std::isfinite(x)) fail(node, f.pos, "illegal float value");
}

double numberField(const Node& node, const char* name, double fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    if (!f) return fallback;
    requireFinite(node, *f);
    return f->numbers[0];
}

double geometryNumber(const Node& node, const char* name, double fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    return f ? f->numbers[0] : fallback;
}

int integerField(const Node& node, const char* name, int fallback)
{
    const FieldValue* f = numbersOf(node, name, 1);
    if (!f) return fallback;
    double x = f->numbers[0];
    // NaN differs from its own truncation and infinity exceeds the bound, so both fail here,
    // before a cast that would be undefined for them. 3.0 gives 3 and 2.5 throws; -2147483648
    // throws too, as the bound is symmetric.
    if (x != std::trunc(x) || std::fabs(x) > 2147483647.0) fail(node, f->pos, "illegal integer value");
    return static_cast<int>(x);
}

bool boolField(const Node& node, const char* name, bool fallback)
{
    const FieldValue* f = node.field(name);
    if (!f) return fallback;
    // A bracketed list is refused even when it holds a single value.
    if (f->bools.size() != 1 || f->bracketed) fail(node, f->pos, "illegal boolean value");
    return f->bools[0];
}

Eigen::Vector3d vectorField(const Node& node, const char* name, const Eigen::Vector3d& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    if (!f) return fallback;
    requireFinite(node, *f);
    return Eigen::Vector3d(f->numbers[0], f->numbers[1], f->numbers[2]);
}

std::array<float, 3> colorField(const Node& node, const char* name, const std::array<float, 3>& fallback)
{
    const FieldValue* f = numbersOf(node, name, 3);
    if (!f) return fallback;
    return std::array<float, 3>{{static_cast<float>(f->numbers[0]), static_cast<float>(f->numbers[1]),
                                 static_cast<float>(f->numbers[2])}};
}

AxisAngle axisAngleField(const Node& node, const char* name)
{
    const FieldValue* f = numbersOf(node, name, 4);
    // An absent rotation is a zero turn about z, so the result has a unit axis in this case as
    // well.
    if (!f) return AxisAngle{{0, 0, 1, 0}};
    requireFinite(node, *f);
    Eigen::Vector3d axis(f->numbers[0], f->numbers[1], f->numbers[2]);
    const double norm = axis.norm();
    if (!(norm > 0.0)) fail(node, f->pos, "zero rotation axis");
    axis /= norm;
    return AxisAngle{{axis[0], axis[1], axis[2], f->numbers[3]}};
}

Eigen::Matrix3d matrixOf(const AxisAngle& r)
{
    // A zero angle gives the exact identity whatever the axis. Otherwise the axis must have unit
    // length, as axisAngleField delivers it.
    if (r[3] == 0.0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(r[3], Eigen::Vector3d(r[0], r[1], r[2])).toRotationMatrix();
}

std::string stringField(const Node& node, const char* name, const std::string& fallback)
{
    const FieldValue* f = node.field(name);
    if (!f) return fallback;
    if (f->strings.size() != 1 || f->bracketed) fail(node, f->pos, "illegal string value");
    return f->strings[0];
}

std::vector<std::string> stringList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->numbers.empty() || !f->bools.empty() || !f->nodes.empty()) fail(node, f->pos, "illegal string value");
    return f->strings;
}

// Any count passes, zero included, and NaN or infinity is not filtered; grouping into pairs or
// triples is left to the caller.
std::vector<double> numberList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->strings.empty() || !f->bools.empty() || !f->nodes.empty()) fail(node, f->pos, "illegal float value");
    return f->numbers;
}

namespace {

std::vector<int> wholeNumbers(const Node& node, const char* name, double lowest)
{
    std::vector<int> out;
    const FieldValue* f = node.field(name);
    // With the field absent numberList is empty, so the loop body never runs and the null f is not
    // dereferenced.
    for (double x : numberList(node, name)) {
        if (x != std::trunc(x) || x < lowest || x > 2147483647.0) fail(node, f->pos, "illegal integer value");
        out.push_back(static_cast<int>(x));
    }
    return out;
}

} // namespace

std::vector<int> indexList(const Node& node, const char* name)
{
    return wholeNumbers(node, name, -1.0);
}

std::vector<int> polygonIndexList(const Node& node, const char* name)
{
    // The lower bound is the smallest int, which keeps the cast in range. Afterwards 0 1 2 -5
    // becomes 0 1 2 -1, so users need to know one end marker only.
    std::vector<int> out = wholeNumbers(node, name, -2147483648.0);
    for (int& i : out)
        if (i < 0) i = -1;
    return out;
}

std::vector<NodePtr> nodeList(const Node& node, const char* name)
{
    const FieldValue* f = node.field(name);
    if (!f) return {};
    if (!f->numbers.empty() || !f->strings.empty() || !f->bools.empty()) fail(node, f->pos, "illegal node value");
    return f->nodes;
}

NodePtr firstNode(const Node& node, const char* name)
{
    std::vector<NodePtr> nodes = nodeList(node, name);
    return nodes.empty() ? nullptr : nodes[0];
}

namespace {

// A copy of a PROTO body node with its IS fields taken from the instance;
// nodes USEd more than once inside the body stay shared in the copy.
NodePtr expand(const NodePtr& node, const Node& instance, std::map<const Node*, NodePtr>& copies)
{
    if (!node) return node;
    auto done = copies.find(node.get());
    if (done != copies.end()) return done->second;
    auto copy = std::make_shared<Node>(*node);
    // Recorded before the children are visited, so a node reached again, even from below itself,
    // resolves to this copy instead of being copied anew.
    copies[node.get()] = copy;
    for (auto it = copy->fields.begin(); it != copy->fields.end();) {
        FieldValue& value = it->second;
        if (!value.isName.empty()) {
            const FieldValue* given = instance.field(value.isName);
            if (!given) {
                // The instance has no value for this name. Erasing the field makes it absent, and
                // the readers then use their fallbacks.
                it = copy->fields.erase(it);
                continue;
            }
            // Nodes that arrive with this value are not expanded: they belong to the instance's
            // surroundings, not to the PROTO body, and stay shared with it.
            value = *given;
        } else {
            for (NodePtr& child : value.nodes) child = expand(child, instance, copies);
        }
        ++it;
    }
    return copy;
}

} // namespace

NodePtr protoBody(const Node& instance)
{
    if (!instance.proto || instance.proto->body.empty()) return nullptr;
    // The map lives for one call, so sharing is kept within a body while two calls give separate
    // copies. PROTO instances inside the body are copied but not replaced by their own bodies;
    // that takes another call on them.
    std::map<const Node*, NodePtr> copies;
    return expand(instance.proto->body[0], instance, copies);
}

} // namespace fields
} // namespace hrp
