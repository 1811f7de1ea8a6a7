// A robot body model: the link tree, the joint table by jointId, and the
// sensors. The body owns its links and sensors and is shared through an
// intrusive reference count (BodyPtr).
#ifndef HRPMODEL_BODY_H_INCLUDED
#define HRPMODEL_BODY_H_INCLUDED

#include <hrpModel/JointPath.h>
#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>

#include <boost/intrusive_ptr.hpp>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hrp {

class Body;
void intrusive_ptr_add_ref(Body* body);
void intrusive_ptr_release(Body* body);

class Body
{
public:
    /// An empty body: a single fixed root link named "" at the origin.
    Body();
    virtual ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    const std::string& name() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    /// The name of the model the body was built from.
    const std::string& modelName() const { return modelName_; }
    void setModelName(const std::string& name) { modelName_ = name; }

    /// A closed-chain constraint between two links (from the model's ExtraJoint nodes).
    struct ExtraJoint
    {
        enum Type { XYZ, XY, Z };
        std::string name;
        Type type = XYZ;
        Vector3 axis = Vector3::UnitZ();
        std::array<Link*, 2> link{{nullptr, nullptr}};
        std::array<Vector3, 2> point{{Vector3::Zero(), Vector3::Zero()}};   ///< in each link's frame [m]
    };
    std::vector<ExtraJoint> extraJoints;

    Link* rootLink() const { return rootLink_; }
    /// Replaces the link tree by the one under root (taking ownership of it;
    /// the old tree and all sensors are deleted) and calls updateLinkTree.
    /// Precondition: root is not null and has no parent.
    void setRootLink(Link* root);

    /// Rebuilds the link indices (depth-first preorder), the name table and the
    /// joint table from the tree (a jointId used twice maps to the later link in
    /// preorder; an id below the highest that no link carries gets a link of
    /// its own, outside the tree). Call after every edit of the tree.
    void updateLinkTree();

    int numLinks() const { return static_cast<int>(links_.size()); }
    /// Link by preorder index. Precondition: 0 <= index < numLinks().
    Link* link(int index) const { return links_[index]; }
    /// Link by name; null when absent (first in preorder when names repeat).
    Link* link(const std::string& name) const;

    /// Largest jointId + 1 (0 without joints).
    int numJoints() const { return static_cast<int>(joints_.size()); }
    /// Link with that jointId; null outside [0, numJoints()). For an id that no
    /// link of the tree carries, a link outside the tree that callers may write to.
    Link* joint(int id) const;
    /// Whether joint(id) is a link of the tree.
    bool isJointInTree(int id) const;

    /// Poses of all links from the root's p and R and every q, in the world
    /// frame; velocities from dq and accelerations from ddq when asked (the
    /// root's v, w, dv, dw are inputs). Allocates nothing.
    void calcForwardKinematics(bool calcVelocity = false, bool calcAcceleration = false);

    /// A new joint path from base to end (empty when there is none). The path
    /// points into this body and is valid while the body keeps these links.
    JointPathPtr getJointPath(Link* base, Link* end);

    /// Creates a sensor owned by the body (a VisionSensor for VISION), mounted
    /// on link (a link of this body), at the link origin until localPos and
    /// localR are set; replaces an earlier one of the same type and id.
    /// Returns null when the type is out of range or id < 0.
    Sensor* createSensor(Link* link, int sensorType, int id, const std::string& name);
    /// Sensor by type and id; null when absent.
    Sensor* sensor(int sensorType, int id) const;
    /// Typed sensor by id, for example sensor<VisionSensor>(0); null when absent.
    template <class T> T* sensor(int id) const { return static_cast<T*>(sensor(T::TYPE, id)); }
    /// Largest id + 1 among the sensors of that type (0 when none or out of range).
    int numSensors(int sensorType) const;

private:
    void clearSensors();

    std::string name_;
    std::string modelName_;
    Link* rootLink_;
    std::vector<Link*> links_;
    std::map<std::string, Link*> linkByName_;
    std::vector<Link*> joints_;
    std::vector<std::unique_ptr<Link> > unusedJointLinks_;     // stand-ins for ids no link carries
    std::vector<std::vector<Sensor*> > sensors_;    // [type][id]
    std::atomic<int> refCount_;

    friend void intrusive_ptr_add_ref(Body* body);
    friend void intrusive_ptr_release(Body* body);
};

typedef boost::intrusive_ptr<Body> BodyPtr;

} // namespace hrp

#endif
