// The robot model as read from a model file, independent of the body classes
// and of CORBA: links in depth-first preorder with their joints, segments,
// shapes and sensors, all in the frames the file uses. The model loader sends
// this over the wire; the body builder turns it into an hrp::Body.
#ifndef HRPVRML_MODELDESCRIPTION_H_INCLUDED
#define HRPVRML_MODELDESCRIPTION_H_INCLUDED

#include <Eigen/Core>

#include <array>
#include <string>
#include <vector>

namespace hrp {

/// A shape kept for drawing, in the frame of the Joint that carries it.
struct ShapeDescription
{
    enum Primitive { BOX = 0, CYLINDER, SPHERE, CONE, MESH };
    Primitive primitive = BOX;
    /// BOX: size x, y, z; CYLINDER: radius, height; SPHERE: radius;
    /// CONE: bottom radius, height; MESH: none [m].
    std::vector<double> parameters;
    /// Shape frame in the Joint frame: x_joint = linear * x_shape + translation
    /// (linear may include the scale of enclosing Transforms).
    Eigen::Matrix3d linear = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    std::vector<double> vertices;       ///< MESH: x, y, z per vertex [m]
    std::vector<int> coordIndex;        ///< MESH: vertex indices, -1 closes a face
    std::array<double, 3> diffuseColor{{0.8, 0.8, 0.8}};
    std::array<double, 3> specularColor{{0.0, 0.0, 0.0}};
    std::array<double, 3> emissiveColor{{0.0, 0.0, 0.0}};
    double ambientIntensity = 0.2;
    double shininess = 0.2;
    double transparency = 0.0;
};

/// One Joint node with the Segments inside it.
struct LinkDescription
{
    std::string name;                   ///< the Joint's DEF name
    int parent = -1;                    ///< index of the parent link; -1 for the root
    int jointId = -1;
    std::string jointType = "free";     ///< "fixed", "free", "rotate" or "slide"
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();            ///< jointAxis as written, Joint frame
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();     ///< Joint origin in the parent Joint frame [m]
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();    ///< Joint frame in the parent Joint frame
    double ulimit, llimit, uvlimit, lvlimit;                    ///< first values; +-DBL_MAX when absent
    double mass = 0.0;                                          ///< sum of the Segments [kg]
    Eigen::Vector3d centerOfMass = Eigen::Vector3d::Zero();    ///< Joint frame [m]
    Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();         ///< about the centre of mass, Joint frame [kg m^2]
    std::vector<ShapeDescription> shapes;

    LinkDescription();
};

/// A sensor node inside a Joint.
struct SensorDescription
{
    std::string name;                   ///< DEF name
    std::string type;                   ///< "Force", "RateGyro", "Acceleration", "Vision" or "Range"
    int id = -1;                        ///< sensorId
    int link = -1;                      ///< index of the link it is mounted on
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();     ///< in the link's Joint frame [m]
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();    ///< in the link's Joint frame
    // Vision sensors only.
    std::string imageType = "NONE";     ///< "NONE", "COLOR", "MONO", "DEPTH", "COLOR_DEPTH", "MONO_DEPTH"
    int width = 0, height = 0;          ///< [pixel]
    double fieldOfView = 0.0;           ///< [rad]
    double frontClipDistance = 0.0;     ///< [m]
    double backClipDistance = 0.0;      ///< [m]
    double frameRate = 0.0;             ///< [1/s]
};

struct ModelDescription
{
    std::string name;                   ///< the Humanoid's DEF name
    std::string url;                    ///< the file it was read from
    std::vector<LinkDescription> links; ///< depth-first preorder; links[0] is the root
    std::vector<SensorDescription> sensors;
    std::vector<std::string> notes;     ///< one line per thing the reader skipped
};

} // namespace hrp

#endif
