#include <hrpModel/VrmlBodyLoader.h>

#include <hrpVrml/ModelReader.h>

#include <map>
#include <memory>

namespace hrp {

namespace {

bool jointTypeOf(const std::string& name, Link::JointType& type)
{
    static const std::map<std::string, Link::JointType> types = {
        {"fixed", Link::FIXED_JOINT}, {"free", Link::FREE_JOINT},
        {"rotate", Link::ROTATIONAL_JOINT}, {"slide", Link::SLIDE_JOINT}};
    auto found = types.find(name);
    if (found == types.end()) return false;
    type = found->second;
    return true;
}

bool sensorTypeOf(const std::string& name, int& type)
{
    static const std::map<std::string, int> types = {
        {"Force", Sensor::FORCE}, {"RateGyro", Sensor::RATE_GYRO}, {"Acceleration", Sensor::ACCELERATION},
        {"Vision", Sensor::VISION}, {"Range", Sensor::RANGE}};
    auto found = types.find(name);
    if (found == types.end()) return false;
    type = found->second;
    return true;
}

VisionSensor::ImageType imageTypeOf(const std::string& name)
{
    static const std::map<std::string, VisionSensor::ImageType> types = {
        {"COLOR", VisionSensor::COLOR}, {"MONO", VisionSensor::MONO}, {"DEPTH", VisionSensor::DEPTH},
        {"COLOR_DEPTH", VisionSensor::COLOR_DEPTH}, {"MONO_DEPTH", VisionSensor::MONO_DEPTH}};
    auto found = types.find(name);
    return found == types.end() ? VisionSensor::NONE : found->second;
}

bool failWith(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

} // namespace

bool buildBody(Body& body, const ModelDescription& model, std::string* error)
{
    const int numLinks = static_cast<int>(model.links.size());
    int roots = 0;
    for (const LinkDescription& l : model.links)
        if (l.parent < 0) ++roots;
    if (roots != 1 || model.links[0].parent >= 0)
        return failWith(error, "the model has " + std::to_string(roots) + " root links instead of one");
    std::vector<Link::JointType> jointTypes(numLinks);
    for (int i = 0; i < numLinks; ++i) {
        const LinkDescription& l = model.links[i];
        if (i > 0 && (l.parent < 0 || l.parent >= i))
            return failWith(error, "link " + l.name + " does not follow its parent");
        if (!jointTypeOf(l.jointType, jointTypes[i]))
            return failWith(error, "link " + l.name + " has the unknown joint type '" + l.jointType + "'");
    }
    std::vector<int> sensorTypes(model.sensors.size());
    for (std::size_t i = 0; i < model.sensors.size(); ++i) {
        const SensorDescription& s = model.sensors[i];
        if (!sensorTypeOf(s.type, sensorTypes[i]))
            return failWith(error, "sensor " + s.name + " has the unknown type '" + s.type + "'");
        if (s.link < 0 || s.link >= numLinks)
            return failWith(error, "sensor " + s.name + " is mounted on no link");
    }

    std::vector<Link*> links(numLinks);
    std::unique_ptr<Link> root;
    for (int i = 0; i < numLinks; ++i) {
        const LinkDescription& l = model.links[i];
        Link* link = new Link();
        links[i] = link;
        const Matrix33 parentRs = i == 0 ? Matrix33::Identity() : links[l.parent]->Rs;
        if (i == 0) root.reset(link);
        else links[l.parent]->addChild(link);
        link->name = l.name;
        link->jointId = l.jointId;
        link->jointType = jointTypes[i];
        link->b = parentRs * l.translation;
        link->Rs = parentRs * l.rotation;
        link->a.setZero();
        link->d.setZero();
        if (link->jointType == Link::ROTATIONAL_JOINT) link->a = link->Rs * l.axis;
        if (link->jointType == Link::SLIDE_JOINT) link->d = link->Rs * l.axis;
        link->ulimit = l.ulimit;
        link->llimit = l.llimit;
        link->uvlimit = l.uvlimit;
        link->lvlimit = l.lvlimit;
        link->m = l.mass;
        link->c = link->Rs * l.centerOfMass;
        link->I = link->Rs * l.inertia * link->Rs.transpose();
    }
    root->p = root->b;
    root->R.setIdentity();

    body.setName(model.name);
    body.setRootLink(root.release());
    for (std::size_t i = 0; i < model.sensors.size(); ++i) {
        const SensorDescription& s = model.sensors[i];
        Link* link = links[s.link];
        Sensor* sensor = body.createSensor(link, sensorTypes[i], s.id, s.name);
        if (!sensor) continue;
        sensor->localPos = link->Rs * s.translation;
        sensor->localR = link->Rs * s.rotation;
        if (VisionSensor* camera = dynamic_cast<VisionSensor*>(sensor)) {
            camera->imageType = imageTypeOf(s.imageType);
            camera->width = s.width;
            camera->height = s.height;
            camera->near = s.frontClipDistance;
            camera->far = s.backClipDistance;
            camera->fovy = s.fieldOfView;
            camera->frameRate = s.frameRate;
        }
    }
    body.calcForwardKinematics();
    return true;
}

bool loadBodyFromVrmlFile(BodyPtr body, const std::string& path, std::string* error)
{
    ModelDescription model;
    if (!readModelFile(path, model, error, false)) return false;
    return buildBody(*body, model, error);
}

} // namespace hrp
