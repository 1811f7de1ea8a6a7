// Conversion between the reader's ModelDescription and the model loader's
// wire types. Every number is copied as is (floats stay floats), so a
// description survives the round trip bit for bit.
#ifndef OPENHRP_BODYINFOCONVERSION_H_INCLUDED
#define OPENHRP_BODYINFOCONVERSION_H_INCLUDED

#include "ModelLoader.hh"

#include <hrpVrml/ModelDescription.h>

namespace hrp {

/// Everything a BodyInfo object answers, in wire form.
struct BodyInfoData
{
    std::string name;
    std::string url;
    OpenHRP::StringSequence info;
    OpenHRP::LinkInfoSequence links;
    OpenHRP::AllLinkShapeIndexSequence linkShapeIndices;
    OpenHRP::ExtraJointInfoSequence extraJoints;
    OpenHRP::ShapeInfoSequence shapes;
    OpenHRP::AppearanceInfoSequence appearances;
    OpenHRP::MaterialInfoSequence materials;
    OpenHRP::TextureInfoSequence textures;
};

/// Returns "" or, when a count or index does not fit the wire's 16-bit
/// fields, the reason the model cannot be sent.
std::string toBodyInfoData(const ModelDescription& model, BodyInfoData& out);

/// The shapes of a plain scene: every shape reference of its one link.
void toShapeIndices(const std::vector<ShapeReference>& in, OpenHRP::TransformedShapeIndexSequence& out);

/// The parts of a BodyInfo the body builder reads: name, links (with their
/// sensors), shapes, extra joints. Copies without checking the tree.
void fromBodyInfo(const char* name, const OpenHRP::LinkInfoSequence& links, const OpenHRP::ShapeInfoSequence* shapes,
                  const OpenHRP::ExtraJointInfoSequence& extraJoints, ModelDescription& out);

} // namespace hrp

#endif
