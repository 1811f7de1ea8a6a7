// Conversion between the reader's ModelDescription and the BodyInfo the model
// loader sends. Every number is copied as is, so a description survives the
// round trip bit for bit.
#ifndef MODELSERVICE_BODYINFOCONVERSION_H_INCLUDED
#define MODELSERVICE_BODYINFOCONVERSION_H_INCLUDED

#include "ModelLoader.hh"

#include <hrpVrml/ModelDescription.h>

namespace ModelService {

void toBodyInfo(const hrp::ModelDescription& model, BodyInfo& out);

/// Copies without checking the tree: the body builder checks it.
void fromBodyInfo(const BodyInfo& info, hrp::ModelDescription& out);

} // namespace ModelService

#endif
