// The objects a model loader hands out: a BodyInfo or a SceneInfo answering
// the description of one load. Their data never changes after creation,
// except that a BodyInfo's shapes may be replaced by bounding boxes.
#ifndef MODELLOADER_BODYINFOSERVANT_H_INCLUDED
#define MODELLOADER_BODYINFOSERVANT_H_INCLUDED

#include <OpenHRP/BodyInfoConversion.h>

#include <mutex>

class BodyInfoServant : public virtual POA_OpenHRP::BodyInfo
{
public:
    explicit BodyInfoServant(hrp::BodyInfoData data) : data_(std::move(data)) {}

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

    /// The data as loaded, before any bounding boxes took the place of its shapes.
    hrp::BodyInfoData loaded();
    /// Answers `data` from now on; the data as loaded is kept.
    void replace(hrp::BodyInfoData data);

private:
    template <class T> T* copyOf(const T& member);

    std::mutex mutex_;
    hrp::BodyInfoData data_;
    hrp::BodyInfoData loaded_;      // kept once data_ has been replaced
    bool replaced_ = false;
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

private:
    const hrp::BodyInfoData data_;
    const OpenHRP::TransformedShapeIndexSequence shapeIndices_;
};

#endif
