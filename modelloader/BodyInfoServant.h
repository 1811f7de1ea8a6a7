// The objects a model loader hands out: a BodyInfo or a SceneInfo answering
// the description of one load. A load's data (LoadedModel) is shared by every
// BodyInfo handed out for it, one per url the file was asked for under; it
// never changes after creation, except that its shapes may be replaced by
// bounding boxes.
#ifndef MODELLOADER_BODYINFOSERVANT_H_INCLUDED
#define MODELLOADER_BODYINFOSERVANT_H_INCLUDED

#include <OpenHRP/BodyInfoConversion.h>

#include <cstddef>
#include <memory>
#include <mutex>

/// Bytes the sequences of a load's data take, roughly (what the cache bound counts).
std::size_t dataBytes(const hrp::BodyInfoData& data);

/// One load's answer. Thread-safe.
class LoadedModel
{
public:
    explicit LoadedModel(hrp::BodyInfoData data);

    /// The data as loaded, before any bounding boxes took the place of its shapes.
    hrp::BodyInfoData loaded();
    /// Answers `data` from now on; the data as loaded is kept.
    void replace(hrp::BodyInfoData data);
    /// A copy of one member of the current data.
    template <class T> T* copyOf(T hrp::BodyInfoData::*member)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return new T(data_.*member);
    }
    std::string name();
    /// The url the load reported (its main file's shapes name it).
    const std::string& url() const { return url_; }
    std::size_t bytes();

private:
    std::mutex mutex_;
    const std::string url_;
    hrp::BodyInfoData data_;
    hrp::BodyInfoData loaded_;      // kept once data_ has been replaced
    bool replaced_ = false;
    std::size_t bytes_;
};

/// A BodyInfo over a load's data, answering `url` as its url and as the url
/// of the shapes in the main file (the file may have been asked for under
/// several names).
class BodyInfoServant : public virtual POA_OpenHRP::BodyInfo
{
public:
    BodyInfoServant(std::shared_ptr<LoadedModel> model, std::string url)
        : model_(std::move(model)), url_(std::move(url))
    {
    }

    OpenHRP::ShapeInfoSequence* shapes() override;
    OpenHRP::AppearanceInfoSequence* appearances() override;
    OpenHRP::MaterialInfoSequence* materials() override;
    OpenHRP::TextureInfoSequence* textures() override;
    char* name() override;
    char* url() override;
    OpenHRP::StringSequence* info() override;
    OpenHRP::LinkInfoSequence* links() override;
    OpenHRP::AllLinkShapeIndexSequence* linkShapeIndices() override;
    OpenHRP::ExtraJointInfoSequence* extraJoints() override;

    const std::shared_ptr<LoadedModel>& model() const { return model_; }

private:
    const std::shared_ptr<LoadedModel> model_;
    const std::string url_;
};

class SceneInfoServant : public virtual POA_OpenHRP::SceneInfo
{
public:
    SceneInfoServant(hrp::BodyInfoData data, OpenHRP::TransformedShapeIndexSequence shapeIndices)
        : data_(std::move(data)), shapeIndices_(std::move(shapeIndices))
    {
    }

    OpenHRP::ShapeInfoSequence* shapes() override { return new OpenHRP::ShapeInfoSequence(data_.shapes); }
    OpenHRP::AppearanceInfoSequence* appearances() override { return new OpenHRP::AppearanceInfoSequence(data_.appearances); }
    OpenHRP::MaterialInfoSequence* materials() override { return new OpenHRP::MaterialInfoSequence(data_.materials); }
    OpenHRP::TextureInfoSequence* textures() override { return new OpenHRP::TextureInfoSequence(data_.textures); }
    char* url() override { return CORBA::string_dup(data_.url.c_str()); }
    OpenHRP::TransformedShapeIndexSequence* shapeIndices() override
    {
        return new OpenHRP::TransformedShapeIndexSequence(shapeIndices_);
    }
    std::size_t bytes() const { return dataBytes(data_); }

private:
    const hrp::BodyInfoData data_;
    const OpenHRP::TransformedShapeIndexSequence shapeIndices_;
};

#endif
