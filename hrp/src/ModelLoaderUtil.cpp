/*
 * Fetches a robot model from a CORBA ModelLoader server and builds a Body from it. The overloads
 * form a chain: argc and argv give an ORB, the ORB gives the naming context, the context gives the
 * loader, and the loader gives the BodyInfo for a url. loadBodyFromBodyInfo then copies the remote
 * data into a ModelDescription and hands it to buildBody. Failures that are caught on the way
 * become a nil reference or false, mostly after a line on stderr.
 */
#include <hrpModel/ModelLoaderUtil.h>

#include <hrpModel/VrmlBodyLoader.h>
#include <OpenHRP/BodyInfoConversion.h>

#include <iostream>

namespace hrp {

namespace {

void printLine(const std::string& line)
{
    std::cerr << (line + "\n") << std::flush;
}

void printSystemException(const CORBA::SystemException& e)
{
    printLine(std::string("CORBA::SystemException raised by ModelLoader: ") + e._rep_id());
}

// Prints the INV_OBJREF id as fixed text, in the same form as printSystemException, for cases
// where no exception object is at hand.
void printInvalidReference()
{
    printLine("CORBA::SystemException raised by ModelLoader: IDL:omg.org/CORBA/INV_OBJREF:1.0");
}

// The root context of the ORB's "NameService"; nil after the standard message.
CosNaming::NamingContext_var nameServiceOf(CORBA::ORB_ptr orb)
{
    CosNaming::NamingContext_var cxt;
    try {
        CORBA::Object_var object = orb->resolve_initial_references("NameService");
        cxt = CosNaming::NamingContext::_narrow(object.in());
    } catch (const CORBA::Exception&) {
        // An unknown service name, a failed call and an object of the wrong type all end as nil,
        // so there is one test and one message for them.
        cxt = CosNaming::NamingContext::_nil();
    }
    if (CORBA::is_nil(cxt.in())) printLine("NameService doesn't exist");
    return cxt;
}

CORBA::ORB_ptr orbOf(int& argc, char* argv[])
{
    // ORB_init takes argc by reference and may remove the ORB options it has used. The caller owns
    // the result, which is why the callers hold it in an ORB_var.
    return CORBA::ORB_init(argc, argv);
}

} // namespace

OpenHRP::ModelLoader_var getModelLoader(CosNaming::NamingContext_var cxt)
{
    CosNaming::Name name;
    name.length(1);
    // string_dup makes a copy that the name component then owns and frees.
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    CORBA::Object_var object;
    try {
        object = cxt->resolve(name);
    } catch (const CosNaming::NamingContext::NotFound& e) {
        switch (e.why) {
        case CosNaming::NamingContext::missing_node:
            printLine("ModelLoader not found: Missing Node");
            printLine("Not Context");
            break;
        case CosNaming::NamingContext::not_context:
            printLine("ModelLoader not found: Not Context");
            break;
        case CosNaming::NamingContext::not_object:
            printLine("ModelLoader not found: Not Object");
            break;
        }
        // Follows whichever reason was printed above, so a missing node gives three lines in all.
        printInvalidReference();
        return OpenHRP::ModelLoader::_nil();
    }
    OpenHRP::ModelLoader_var loader;
    try {
        loader = OpenHRP::ModelLoader::_narrow(object.in());
        // A naming entry can outlive its server, so the object itself is asked whether it exists.
        // The nil test must come first, since there is no object to ask otherwise. A system
        // exception from the attempt also ends as nil.
        if (CORBA::is_nil(loader.in()) || loader->_non_existent()) loader = OpenHRP::ModelLoader::_nil();
    } catch (const CORBA::SystemException&) {
        loader = OpenHRP::ModelLoader::_nil();
    }
    if (CORBA::is_nil(loader.in())) printInvalidReference();
    return loader;
}

OpenHRP::BodyInfo_var loadBodyInfo(const char* url, CosNaming::NamingContext_var cxt)
{
    OpenHRP::ModelLoader_var loader = getModelLoader(cxt);
    if (CORBA::is_nil(loader.in())) return OpenHRP::BodyInfo::_nil();
    try {
        // CORBA does not allow a null string argument, so a null url is replaced before the call.
        return loader->getBodyInfo(url ? url : "");
    } catch (const OpenHRP::ModelLoader::ModelLoaderException& e) {
        printLine(std::string("ModelLoaderException : ") + e.description.in());
    } catch (const CORBA::SystemException& e) {
        printSystemException(e);
    }
    return OpenHRP::BodyInfo::_nil();
}

OpenHRP::BodyInfo_var loadBodyInfo(const char* url, CORBA::ORB_ptr orb)
{
    CosNaming::NamingContext_var cxt = nameServiceOf(orb);
    if (CORBA::is_nil(cxt.in())) return OpenHRP::BodyInfo::_nil();
    return loadBodyInfo(url, cxt);
}

OpenHRP::BodyInfo_var loadBodyInfo(const char* url, int& argc, char* argv[])
{
    CORBA::ORB_var orb = orbOf(argc, argv);
    return loadBodyInfo(url, orb.in());
}

bool loadBodyFromBodyInfo(BodyPtr body, OpenHRP::BodyInfo_ptr bodyInfo, bool loadGeometry)
{
    ModelDescription model;
    try {
        // The standard client's reads, in its order: the links twice, the shapes always.
        CORBA::String_var name = bodyInfo->name();
        OpenHRP::LinkInfoSequence_var checked = bodyInfo->links();
        int roots = 0;
        for (CORBA::ULong i = 0; i < checked->length(); ++i)
            if (checked[i].parentIndex < 0) ++roots;
        // A model with no root, or with two, is refused here before its shapes and extra joints
        // are fetched.
        if (roots != 1) return false;
        OpenHRP::LinkInfoSequence_var links = bodyInfo->links();
        OpenHRP::ShapeInfoSequence_var shapes = bodyInfo->shapes();
        OpenHRP::ExtraJointInfoSequence_var extraJoints = bodyInfo->extraJoints();
        fromBodyInfo(name.in(), links.in(), &shapes.in(), extraJoints.in(), model);
    } catch (const CORBA::SystemException& e) {
        printSystemException(e);
        return false;
    }
    if (loadGeometry) {
        // Checked before buildBody, so a bad index leaves the body unchanged. With 3 shapes the
        // indices 0 to 2 pass and 3 is refused.
        for (const LinkDescription& l : model.links)
            for (const ShapeReference& r : l.shapes)
                if (r.shapeIndex < 0 || r.shapeIndex >= static_cast<int>(model.shapes.size())) {
                    printLine("link " + l.name + " of model " + model.name + " refers to a shape the model does not have");
                    return false;
                }
    }
    std::string error;
    if (!buildBody(*body, model, &error)) {
        printLine(error);
        return false;
    }
    return true;
}

bool loadBodyFromModelLoader(BodyPtr body, const char* url, CosNaming::NamingContext_var cxt, bool loadGeometry)
{
    OpenHRP::BodyInfo_var info = loadBodyInfo(url, cxt);
    if (CORBA::is_nil(info.in())) return false;
    return loadBodyFromBodyInfo(body, info.in(), loadGeometry);
}

bool loadBodyFromModelLoader(BodyPtr body, const char* url, CORBA::ORB_ptr orb, bool loadGeometry)
{
    CosNaming::NamingContext_var cxt = nameServiceOf(orb);
    if (CORBA::is_nil(cxt.in())) return false;
    return loadBodyFromModelLoader(body, url, cxt, loadGeometry);
}

bool loadBodyFromModelLoader(BodyPtr body, const char* url, int& argc, char* argv[], bool loadGeometry)
{
    // Holds the ORB reference until the load is finished, because the attributes of the BodyInfo
    // are read through remote calls.
    CORBA::ORB_var orb = orbOf(argc, argv);
    return loadBodyFromModelLoader(body, url, orb.in(), loadGeometry);
}

} // namespace hrp
