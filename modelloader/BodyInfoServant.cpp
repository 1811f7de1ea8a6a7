/*
 * Answers each query with a fresh copy of one member of the current data, made under the mutex so
 * that a concurrent replacement cannot change it halfway. The caller owns the copy. The lock
 * covers a single call, so lists fetched before and after a replacement can come from different
 * sets.
 */
#include "BodyInfoServant.h"

template <class T> T* BodyInfoServant::copyOf(const T& member)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return new T(member);
}

OpenHRP::ShapeInfoSequence* BodyInfoServant::shapes() { return copyOf(data_.shapes); }
OpenHRP::AppearanceInfoSequence* BodyInfoServant::appearances() { return copyOf(data_.appearances); }
OpenHRP::MaterialInfoSequence* BodyInfoServant::materials() { return copyOf(data_.materials); }
OpenHRP::TextureInfoSequence* BodyInfoServant::textures() { return copyOf(data_.textures); }
OpenHRP::StringSequence* BodyInfoServant::info() { return copyOf(data_.info); }
OpenHRP::LinkInfoSequence* BodyInfoServant::links() { return copyOf(data_.links); }
OpenHRP::AllLinkShapeIndexSequence* BodyInfoServant::linkShapeIndices() { return copyOf(data_.linkShapeIndices); }
OpenHRP::ExtraJointInfoSequence* BodyInfoServant::extraJoints() { return copyOf(data_.extraJoints); }

char* BodyInfoServant::name()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CORBA::string_dup(data_.name.c_str());
}

char* BodyInfoServant::url()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CORBA::string_dup(data_.url.c_str());
}

hrp::BodyInfoData BodyInfoServant::loaded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_ ? loaded_ : data_;
}

void BodyInfoServant::replace(hrp::BodyInfoData data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first replacement saves data_; a second would otherwise overwrite the loaded data
    // with what the first one put there.
    if (!replaced_) loaded_ = std::move(data_);
    replaced_ = true;
    data_ = std::move(data);
}
