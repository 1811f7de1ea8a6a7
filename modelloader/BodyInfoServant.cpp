/*
 * Serves the parts of a body description from a load that several servants may share, and
 * estimates the memory it takes. Each accessor has LoadedModel copy one member under its mutex and
 * returns that heap object, so a later replace() cannot alter an answer already given. The url
 * belongs to the servant and is written into the copied shapes, not into the shared data.
 */
#include "BodyInfoServant.h"

namespace {

template <class Seq> std::size_t sequenceBytes(const Seq& s)
{
    // sizeof does not evaluate s[0], so an empty sequence is fine and counts 0; 12 four-byte
    // elements count 48.
    return s.length() * sizeof(s[0]);
}

} // namespace

std::size_t dataBytes(const hrp::BodyInfoData& data)
{
    std::size_t bytes = sizeof data;
    for (CORBA::ULong i = 0; i < data.links.length(); ++i) {
        const OpenHRP::LinkInfo& l = data.links[i];
        bytes += sizeof l + sequenceBytes(l.shapeIndices) + sequenceBytes(l.sensors) + sequenceBytes(l.segments) +
                 sequenceBytes(l.inlinedShapeTransformMatrices);
    }
    for (CORBA::ULong i = 0; i < data.linkShapeIndices.length(); ++i) bytes += sequenceBytes(data.linkShapeIndices[i]);
    for (CORBA::ULong i = 0; i < data.shapes.length(); ++i) {
        const OpenHRP::ShapeInfo& s = data.shapes[i];
        bytes += sizeof s + sequenceBytes(s.vertices) + sequenceBytes(s.triangles) + sequenceBytes(s.primitiveParameters);
    }
    for (CORBA::ULong i = 0; i < data.appearances.length(); ++i) {
        const OpenHRP::AppearanceInfo& a = data.appearances[i];
        bytes += sizeof a + sequenceBytes(a.normals) + sequenceBytes(a.normalIndices) + sequenceBytes(a.colors) +
                 sequenceBytes(a.colorIndices) + sequenceBytes(a.textureCoordinate) + sequenceBytes(a.textureCoordIndices);
    }
    bytes += sequenceBytes(data.materials);
    for (CORBA::ULong i = 0; i < data.textures.length(); ++i) bytes += sizeof data.textures[i] + data.textures[i].image.length();
    return bytes;
}

// Members initialize in declaration order: url_ is copied before data is moved from, and bytes_
// measures data_ once it is filled.
LoadedModel::LoadedModel(hrp::BodyInfoData data) : url_(data.url), data_(std::move(data)), bytes_(dataBytes(data_)) {}

hrp::BodyInfoData LoadedModel::loaded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_ ? loaded_ : data_;
}

void LoadedModel::replace(hrp::BodyInfoData data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first replacement saves data_; at a second one it holds replaced data, which must
    // not overwrite the original.
    if (!replaced_) loaded_ = std::move(data_);
    replaced_ = true;
    data_ = std::move(data);
    // Both descriptions stay in memory, so both count.
    bytes_ = dataBytes(loaded_) + dataBytes(data_);
}

std::string LoadedModel::name()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.name;
}

std::size_t LoadedModel::bytes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

OpenHRP::ShapeInfoSequence* BodyInfoServant::shapes()
{
    OpenHRP::ShapeInfoSequence* shapes = model_->copyOf(&hrp::BodyInfoData::shapes);
    // Only shapes naming the load's own url are renamed; those from other files keep theirs.
    if (url_ != model_->url())
        for (CORBA::ULong i = 0; i < shapes->length(); ++i)
            if (model_->url() == (*shapes)[i].url.in()) (*shapes)[i].url = url_.c_str();
    return shapes;
}

OpenHRP::AppearanceInfoSequence* BodyInfoServant::appearances() { return model_->copyOf(&hrp::BodyInfoData::appearances); }
OpenHRP::MaterialInfoSequence* BodyInfoServant::materials() { return model_->copyOf(&hrp::BodyInfoData::materials); }
OpenHRP::TextureInfoSequence* BodyInfoServant::textures() { return model_->copyOf(&hrp::BodyInfoData::textures); }
OpenHRP::StringSequence* BodyInfoServant::info() { return model_->copyOf(&hrp::BodyInfoData::info); }
OpenHRP::LinkInfoSequence* BodyInfoServant::links() { return model_->copyOf(&hrp::BodyInfoData::links); }
OpenHRP::AllLinkShapeIndexSequence* BodyInfoServant::linkShapeIndices()
{
    return model_->copyOf(&hrp::BodyInfoData::linkShapeIndices);
}
OpenHRP::ExtraJointInfoSequence* BodyInfoServant::extraJoints() { return model_->copyOf(&hrp::BodyInfoData::extraJoints); }

// Duplicated while the temporary string from name() still lives; the receiver frees the copy.
char* BodyInfoServant::name() { return CORBA::string_dup(model_->name().c_str()); }

char* BodyInfoServant::url() { return CORBA::string_dup(url_.c_str()); }
