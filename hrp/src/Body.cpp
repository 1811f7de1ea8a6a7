/*
 * Keeps a body's lookup tables in step with its link tree and walks them for kinematics and
 * lookups. updateLinkTree flattens the tree into a preorder list, from which calcForwardKinematics
 * takes its order, and fills the name and joint tables. Those tables hold plain pointers, so edits
 * to the tree show up only after the next updateLinkTree. Sensors sit in a separate table by type
 * and id that updateLinkTree leaves alone.
 */
#include <hrpModel/Body.h>

#include "LinkKinematics.h"

namespace hrp {

// The count starts at 0, so the first BodyPtr becomes the sole owner.
Body::Body() : rootLink_(nullptr), sensors_(Sensor::NUM_SENSOR_TYPES), refCount_(0)
{
    setRootLink(new Link);
}

Body::~Body()
{
    clearSensors();
    delete rootLink_;
}

void Body::clearSensors()
{
    for (auto& byId : sensors_) {
        for (Sensor* s : byId) {
            delete s;
        }
        byId.clear();
    }
}

void Body::setRootLink(Link* root)
{
    // Passing the current root only reindexes; going on would delete the very tree being installed
    // and drop its sensors.
    if (root == rootLink_) {
        updateLinkTree();
        return;
    }
    clearSensors();
    delete rootLink_;
    rootLink_ = root;
    updateLinkTree();
}

void Body::updateLinkTree()
{
    links_.clear();
    linkByName_.clear();
    joints_.clear();

    // Preorder without recursion: a child before its younger siblings.
    Link* l = rootLink_;
    while (l) {
        l->index = static_cast<int>(links_.size());
        l->body = this;
        links_.push_back(l);
        linkByName_.emplace(l->name, l);  // keeps the first of equal names
        if (l->jointId >= 0) {
            if (l->jointId >= static_cast<int>(joints_.size())) {
                joints_.resize(l->jointId + 1, nullptr);
            }
            joints_[l->jointId] = l;
        }
        if (l->child) {
            l = l->child;
            continue;
        }
        // From a leaf, climb to the nearest ancestor with a younger sibling. Stopping at the root
        // ends the walk there, so siblings of the root are not visited.
        while (l && !l->sibling && l != rootLink_) {
            l = l->parent;
        }
        l = (l && l != rootLink_) ? l->sibling : nullptr;
    }
    unusedJointLinks_.clear();
    for (std::size_t id = 0; id < joints_.size(); ++id) {
        if (joints_[id]) continue;
        unusedJointLinks_.emplace_back(new Link);
        Link* standIn = unusedJointLinks_.back().get();
        standIn->jointId = static_cast<int>(id);
        standIn->body = this;
        joints_[id] = standIn;
    }
}

Link* Body::link(const std::string& name) const
{
    const auto it = linkByName_.find(name);
    return it == linkByName_.end() ? nullptr : it->second;
}

Link* Body::joint(int id) const
{
    if (id < 0 || id >= static_cast<int>(joints_.size())) {
        return nullptr;
    }
    return joints_[id];
}

bool Body::isJointInTree(int id) const
{
    const Link* l = joint(id);
    return l && l->index >= 0 && l->body == this && links_[l->index] == l;
}

void Body::calcForwardKinematics(bool calcVelocity, bool calcAcceleration)
{
    // Preorder puts every parent before its children.
    const std::size_t n = links_.size();
    // Starts at 1 because the root's pose is an input.
    for (std::size_t i = 1; i < n; ++i) {
        propagateToChild(links_[i], calcVelocity, calcAcceleration);
    }
}

JointPathPtr Body::getJointPath(Link* base, Link* end)
{
    return JointPathPtr(new JointPath(base, end));
}

Sensor* Body::createSensor(Link* link, int sensorType, int id, const std::string& name)
{
    if (sensorType < 0 || sensorType >= Sensor::NUM_SENSOR_TYPES || id < 0) {
        return nullptr;
    }
    std::vector<Sensor*>& byId = sensors_[sensorType];
    // Skipped ids stay null: a first sensor with id 3 makes numSensors 4, while sensor() returns
    // null for 0 to 2.
    if (id >= static_cast<int>(byId.size())) {
        byId.resize(id + 1, nullptr);
    }
    delete byId[id];
    Sensor* sensor = Sensor::create(sensorType);
    sensor->id = id;
    sensor->name = name;
    sensor->link = link;
    byId[id] = sensor;
    return sensor;
}

Sensor* Body::sensor(int sensorType, int id) const
{
    if (sensorType < 0 || sensorType >= Sensor::NUM_SENSOR_TYPES) {
        return nullptr;
    }
    const std::vector<Sensor*>& byId = sensors_[sensorType];
    if (id < 0 || id >= static_cast<int>(byId.size())) {
        return nullptr;
    }
    return byId[id];
}

int Body::numSensors(int sensorType) const
{
    if (sensorType < 0 || sensorType >= Sensor::NUM_SENSOR_TYPES) {
        return 0;
    }
    return static_cast<int>(sensors_[sensorType].size());
}

void intrusive_ptr_add_ref(Body* body)
{
    body->refCount_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(Body* body)
{
    // fetch_sub returns the count before the decrement, so 1 means the last reference;
    // acquire-release ordering makes other threads' earlier writes visible before the delete.
    if (body->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete body;
    }
}

} // namespace hrp
