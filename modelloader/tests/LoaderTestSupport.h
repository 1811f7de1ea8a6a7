// What the model loader's tests share: the test process's broker, the root
// context of a naming service, and the name the loader is bound under.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace loader_test {

// The process's broker, on loopback, with a call timeout that fits the tests.
inline CORBA::ORB_ptr orb()
{
    static CORBA::ORB_var instance = [] {
        int argc = 1;
        char name[] = "modelloader_test";
        char* argv[] = {name, nullptr};
        const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"},
                                    {"clientCallTimeOutPeriod", "10000"},
                                    {"clientConnectTimeOutPeriod", "2000"},
                                    {nullptr, nullptr}};
        return CORBA::ORB_init(argc, argv, "omniORB4", options);
    }();
    return instance.in();
}

inline CosNaming::NamingContext_var rootContext(const std::string& corbaloc)
{
    CORBA::Object_var object = orb()->string_to_object(corbaloc.c_str());
    return CosNaming::NamingContext::_narrow(object.in());
}

// id "ModelLoader", kind "".
inline CosNaming::Name loaderName()
{
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    return name;
}

} // namespace loader_test
