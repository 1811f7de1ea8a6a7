/*
 * Reaches the model loader through the configured naming service and fills a new body from a URL.
 * The naming context is resolved before the body is replaced, so an exception there leaves the
 * caller's body as it was.
 */
#include "ModelLoad.h"

#include <hrpModel/ModelLoaderUtil.h>
#include <rtm/CorbaNaming.h>
#include <rtm/Manager.h>

#include <iostream>

CosNaming::NamingContext_var getNameServer()
{
    RTC::Manager& manager = RTC::Manager::instance();
    std::string nameServer = manager.getConfig().getProperty("corba.nameservers");
    // Without a comma, find returns npos and substr keeps the whole string.
    nameServer = nameServer.substr(0, nameServer.find(','));
    CORBA::ORB_var orb = manager.getORB();
    RTC::CorbaNaming naming(orb.in(), nameServer.c_str());
    return CosNaming::NamingContext::_duplicate(naming.getRootContext());
}

bool ModelLoad(boost::intrusive_ptr<hrp::Body>& body, const char* url)
{
    CosNaming::NamingContext_var context = getNameServer();
    body = new hrp::Body();
    // A null url becomes an empty string for both the loader and the messages.
    const char* shown = url ? url : "";
    if (hrp::loadBodyFromModelLoader(body, shown, context, false)) {
        std::cerr << "[ModelLoad]: loaded model[" << shown << "]" << std::endl;
        return true;
    }
    std::cerr << "[ModelLoad]: failed to load model[" << shown << "]" << std::endl;
    return false;
}

bool ModelLoad(boost::intrusive_ptr<hrp::Body>& body, std::string url)
{
    return ModelLoad(body, url.c_str());
}
