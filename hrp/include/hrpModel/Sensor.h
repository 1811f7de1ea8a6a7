// Sensors mounted on links of a body model. A sensor is owned by its body and
// found by type and id; a vision sensor adds its image format and view volume.
#ifndef HRPMODEL_SENSOR_H_INCLUDED
#define HRPMODEL_SENSOR_H_INCLUDED

#include <hrpUtil/Eigen3d.h>

#include <string>

namespace hrp {

class Link;

class Sensor
{
public:
    enum SensorType {
        COMMON = 0,
        FORCE,
        RATE_GYRO,
        ACCELERATION,
        PRESSURE,
        PHOTO_INTERRUPTER,
        VISION,
        TORQUE,
        RANGE,
        NUM_SENSOR_TYPES
    };
    static const int TYPE = COMMON;

    Sensor();
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    /// A new sensor of the class that fits the type (VisionSensor for VISION).
    /// Precondition: 0 <= type < NUM_SENSOR_TYPES.
    static Sensor* create(int type);

    std::string name;       ///< the sensor node's DEF name
    int type;               ///< a SensorType
    int id;                 ///< sensorId, unique per type within a body
    Link* link;             ///< link the sensor is mounted on
    Matrix33 localR;        ///< attitude in the link's internal frame
    Vector3 localPos;       ///< position in the link's internal frame [m]
};

/// A camera. It looks along its local -Z with +Y up; its world attitude is
/// link->R * localR and its position link->p + link->R * localPos.
class VisionSensor : public Sensor
{
public:
    static const int TYPE = VISION;
    enum ImageType { NONE, COLOR, MONO, DEPTH, COLOR_DEPTH, MONO_DEPTH };

    VisionSensor();

    ImageType imageType;
    int width;              ///< image width [pixel]
    int height;             ///< image height [pixel]
    double near;            ///< front clip distance [m]
    double far;             ///< back clip distance [m]
    double fovy;            ///< field of view [rad]
    double frameRate;       ///< [1/s]
};

} // namespace hrp

#endif
