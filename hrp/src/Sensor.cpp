#include <hrpModel/Sensor.h>

namespace hrp {

Sensor::Sensor()
    : type(COMMON), id(-1), link(nullptr), localR(Matrix33::Identity()), localPos(Vector3::Zero())
{
}

Sensor::~Sensor() = default;

Sensor* Sensor::create(int type)
{
    Sensor* sensor = (type == VISION) ? new VisionSensor : new Sensor;
    sensor->type = type;
    return sensor;
}

// Defaults of the VisionSensor node of the model files.
VisionSensor::VisionSensor()
    : imageType(NONE), width(320), height(240), near(0.01), far(10.0), fovy(0.785398), frameRate(30.0)
{
    type = VISION;
}

} // namespace hrp
