// The robot model as read from a model file, independent of the body classes
// and of CORBA. It mirrors the model loader's BodyInfo field for field: links
// in depth-first preorder with their joints, segments, sensors, lights and
// shape references, and the body's shapes, appearances, materials and
// textures. All values are in the frames the file uses: a link's in its Joint
// frame, the Joint frame in its parent's. 3 x 4 transforms are [R|p] row by row.
#ifndef HRPVRML_MODELDESCRIPTION_H_INCLUDED
#define HRPVRML_MODELDESCRIPTION_H_INCLUDED

#include <array>
#include <string>
#include <vector>

namespace hrp {

typedef std::array<double, 3> Vec3;
typedef std::array<double, 4> AxisAngle;   ///< axis x, y, z and angle [rad]
typedef std::array<double, 9> Mat3;        ///< row-major 3 x 3
typedef std::array<double, 12> Transform34;

/// The identity transform as a 3 x 4 row-major matrix.
inline Transform34 identityTransform() { return Transform34{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}; }

/// A reference from a link, sensor or hardware component to one of the body's shapes.
struct ShapeReference
{
    Transform34 transform = identityTransform();   ///< from the owner's frame to the shape's
    int inlinedMatrixIndex = -1;           ///< into the owner's inlinedMatrices; -1 when not inlined
    int shapeIndex = 0;                    ///< into ModelDescription::shapes
};

/// A triangulated Shape node. primitiveType follows the loader's
/// ShapePrimitiveType: MESH 0, BOX 1, CYLINDER 2, CONE 3, SPHERE 4, PLANE 5.
struct ShapeDescription
{
    enum Primitive { MESH = 0, BOX, CYLINDER, CONE, SPHERE, PLANE };
    /// The model's url for a shape of the main file, else the absolute path of
    /// the outermost Inline file it is reached through.
    std::string url;
    Primitive primitive = MESH;
    /// BOX, PLANE: size x y z; CYLINDER: radius, height, top, bottom, side
    /// (1/0); CONE: bottomRadius, height, bottom, side; SPHERE: radius; MESH:
    /// none [m].
    std::vector<float> parameters;
    std::vector<float> vertices;           ///< x y z per vertex, shape frame [m] (primitives tessellated too)
    std::vector<int> triangles;            ///< vertex index triples
    int appearanceIndex = -1;
};

/// The surface of one shape: normals (the file's, or generated per face or
/// per vertex by the crease angle), colours and texture coordinates (only
/// for a textured shape) as index lists over the triangles.
struct AppearanceDescription
{
    int materialIndex = -1;
    std::vector<float> normals;
    std::vector<int> normalIndices;
    bool normalPerVertex = true;
    bool solid = true;
    float creaseAngle = 0.0f;
    std::vector<float> colors;
    std::vector<int> colorIndices;
    bool colorPerVertex = true;
    int textureIndex = -1;
    std::vector<float> textureCoordinate;
    std::vector<int> textureCoordIndices;
    Mat3 textransformMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
};

struct MaterialDescription
{
    float ambientIntensity = 0.2f;
    std::array<float, 3> diffuseColor{{0.8f, 0.8f, 0.8f}};
    std::array<float, 3> emissiveColor{{0, 0, 0}};
    float shininess = 0.2f;
    std::array<float, 3> specularColor{{0, 0, 0}};
    float transparency = 0.0f;
};

struct TextureDescription
{
    std::vector<unsigned char> image;      ///< empty unless images were asked for
    int numComponents = 0, width = 0, height = 0;
    bool repeatS = true, repeatT = true;
    std::string url;                       ///< the image file, absolute; "" when none was found (PixelTexture: "")
};

/// A sensor node of a link.
struct SensorDescription
{
    std::string type;                      ///< "Force", "RateGyro", "Acceleration", "Vision" or "Range"
    std::string name;                      ///< DEF name
    int id = -1;                           ///< sensorId; -1 when unset
    Vec3 translation{{0, 0, 0}};           ///< in the link's Joint frame [m]
    AxisAngle rotation{{0, 0, 1, 0}};      ///< in the link's Joint frame, unit axis
    /// Force: maxForce, maxTorque; RateGyro: maxAngularVelocity; Acceleration:
    /// maxAcceleration; Vision: front and back clip [m], field of view [rad],
    /// image type (NONE 0 .. MONO_DEPTH 5), width, height [pixel], frame rate
    /// [1/s]; Range: scanAngle, scanStep [rad], scanRate [1/s], maxDistance [m].
    std::vector<float> specValues;
    std::vector<ShapeReference> shapes;    ///< relative to the sensor frame
    std::vector<Transform34> inlinedMatrices;
};

struct HwcDescription
{
    std::string name;
    int id = -1;
    Vec3 translation{{0, 0, 0}};
    AxisAngle rotation{{0, 0, 1, 0}};
    std::string url;
    std::vector<ShapeReference> shapes;
    std::vector<Transform34> inlinedMatrices;
};

struct SegmentDescription
{
    std::string name;
    double mass = 0.0;                     ///< [kg]
    Vec3 centerOfMass{{0, 0, 0}};          ///< segment frame [m]
    Mat3 inertia{{1, 0, 0, 0, 1, 0, 0, 0, 1}};   ///< momentsOfInertia as written [kg m^2]
    Transform34 transform = identityTransform();   ///< from the Joint frame to the segment's
    std::vector<int> shapePositions;       ///< positions in the link's shapes
};

struct LightDescription
{
    enum Type { POINT = 0, DIRECTIONAL, SPOT };
    std::string name;
    Type type = POINT;
    Transform34 transform = identityTransform();   ///< from the Joint frame to the light's
    double ambientIntensity = 0.0;
    Vec3 attenuation{{1, 0, 0}};
    Vec3 color{{1, 1, 1}};
    double intensity = 1.0;
    Vec3 location{{0, 0, 0}};
    bool on = true;
    double radius = 100.0;
    Vec3 direction{{0, 0, -1}};
    double beamWidth = 1.570796;
    double cutOffAngle = 0.785398;
};

/// One Joint node with everything mounted on it.
struct LinkDescription
{
    std::string name;                      ///< the Joint's DEF name
    int jointId = -1;                      ///< -1 when the joint is not driven
    std::string jointType;                 ///< as written: "fixed", "free", "rotate", "slide", "crawler", ...
    double jointValue = 0.0;
    Vec3 jointAxis{{0, 0, 1}};             ///< as written, Joint frame
    std::vector<double> ulimit, llimit, uvlimit, lvlimit, climit;   ///< all values as written
    Vec3 translation{{0, 0, 0}};           ///< Joint origin in the parent Joint frame [m]
    AxisAngle rotation{{0, 0, 1, 0}};      ///< Joint frame in the parent Joint frame, unit axis
    double mass = 0.0;                     ///< sum of the Segments [kg]
    Vec3 centerOfMass{{0, 0, 0}};          ///< Joint frame [m]
    Mat3 inertia{{0, 0, 0, 0, 0, 0, 0, 0, 0}};   ///< about the centre of mass, Joint frame [kg m^2]
    double rotorInertia = 0.0, rotorResistor = 0.0, gearRatio = 1.0, torqueConst = 1.0, encoderPulse = 1.0;
    int parent = -1;                       ///< index of the parent link; -1 for the root
    std::vector<int> children;             ///< indices of the child links, in file order
    std::vector<ShapeReference> shapes;    ///< relative to the Joint frame
    int aabbMaxDepth = 0, aabbMaxNum = 0;  ///< of the link's collision box tree; 0 without triangles
    std::vector<Transform34> inlinedMatrices;   ///< Joint frame to each Inline node met
    std::vector<SensorDescription> sensors;
    std::vector<HwcDescription> hwcs;
    std::vector<SegmentDescription> segments;
    std::vector<LightDescription> lights;
};

struct ExtraJointDescription
{
    enum Type { XYZ = 0, XY, Z };
    std::string name;
    Type type = XYZ;
    Vec3 axis{{0, 0, 1}};
    std::array<std::string, 2> link;
    std::array<Vec3, 2> point{{{{0, 0, 0}}, {{0, 0, 0}}}};
};

struct ModelDescription
{
    std::string name;                      ///< the Humanoid's DEF name; "" for a plain scene
    std::string url;                       ///< as the loader reports it
    std::vector<std::string> info;
    std::vector<LinkDescription> links;    ///< depth-first preorder; links[0] is the root
    std::vector<ExtraJointDescription> extraJoints;
    std::vector<ShapeDescription> shapes;
    std::vector<AppearanceDescription> appearances;
    std::vector<MaterialDescription> materials;
    std::vector<TextureDescription> textures;
    std::vector<std::string> inlinedFiles; ///< every file the model inlines (for cache checks)
    std::vector<std::string> notes;        ///< one line per thing skipped or doubtful
    /// Why the file was read as a plain scene (one "root" link holding every
    /// shape) instead of a body; "" for a body.
    std::string fallbackReason;
};

} // namespace hrp

#endif
