// The model loader service process. It rebinds itself in the naming service as
// "ModelLoader" and serves until SIGINT, SIGTERM or its shutdown operation,
// then unbinds and exits 0. Every naming.update.interval it checks the
// binding and binds itself again when the name has gone or points to a dead
// object (a naming service restarted without its data).
//
//   ModelLoader [-f file] [-o key:value]... [-ORB<option> value]...
//
// Keys (rtc.conf syntax in the -f file, -o overrides it):
//   corba.nameservers   host[:port][,...]; only the first entry is used (default localhost)
//   corba.endpoints     host:port[,...] to listen on; an empty host is 127.0.0.1
//                       (default: loopback with an ephemeral port); corba.endpoint too
//   corba.client_call_timeout, corba.client_connect_timeout   [ms]
//   naming.update.interval   [s] between binding checks (default 10)
//   modelloader.cache_bytes  bound on the data of cached loads (default 512 MiB)
#include "ModelLoaderServant.h"

#include <coil/Properties.h>
#include <rtm/CorbaNaming.h>
#include <rtm/Settings.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Marks a bad command line, a bad setting or a broker that will not start; failures after that
// exit with 1.
const int kUsageExitStatus = 2;
const char* const kBindingName = "ModelLoader";

[[noreturn]] void usageError(const std::string& line)
{
    std::cerr << "ModelLoader: " << line << std::endl;
    std::exit(kUsageExitStatus);
}

// Accepts 1 to 65535 in decimal digits. The five-character limit comes before the conversion so
// that std::stol cannot overflow: 99999 is converted and then refused by the range, 100000 is
// refused by its length.
bool isPort(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

// "host:port", ":port" or "host" -> an omniORB endPoint; an empty host is loopback.
std::string endPointFor(const std::string& entry)
{
    const std::string::size_type colon = entry.rfind(':');
    std::string host = colon == std::string::npos ? entry : entry.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : entry.substr(colon + 1);
    if (!port.empty() && !isPort(port)) usageError("corba.endpoints: '" + entry + "' is not host:port");
    if (host.find_first_of(" \t/") != std::string::npos) usageError("corba.endpoints: '" + entry + "' is not host:port");
    if (host.empty()) host = "127.0.0.1";
    return "giop:tcp:" + host + ":" + port;
}

struct Options
{
    coil::Properties config;
    std::vector<std::string> orbArgs;
};

// Reads the command line in one pass but applies it in layers: built-in defaults, then the -f
// file, then the -o values. Overrides are therefore collected first and set last, so they win over
// the file even when they stand before -f. Any mistake ends the process through usageError.
Options parseCommandLine(int argc, char** argv)
{
    // Key and value alternate, and the empty string in key position ends the list.
    static const char* const defaults[] = {
        "corba.nameservers", "localhost", "corba.endpoints", "", "corba.client_call_timeout", "5000",
        "corba.client_connect_timeout", "2000", ""};
    Options options;
    options.config = coil::Properties(defaults);
    std::string file;
    std::vector<std::pair<std::string, std::string> > overrides;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-f" || arg == "-o") {
            if (!hasValue) usageError("option " + arg + " needs a value");
            const std::string value = argv[++i];
            // A later -f replaces an earlier one; a single file is loaded.
            if (arg == "-f") {
                file = value;
                continue;
            }
            // The split is at the first colon, so a value may hold colons itself:
            // "corba.endpoints::2810" sets corba.endpoints to ":2810". Without a colon substr
            // takes the whole text as key, and the check below refuses it.
            const std::string::size_type colon = value.find(':');
            const std::string key = coil::trim(value.substr(0, colon));
            if (colon == std::string::npos || key.empty() || key.find_first_of(" \t") != std::string::npos)
                usageError("-o needs key:value, got '" + value + "'");
            overrides.emplace_back(key, coil::trim(value.substr(colon + 1)));
        } else if (arg.rfind("-ORB", 0) == 0) {
            // Broker options are kept as given, and the argument after one is taken as its value
            // whatever it looks like.
            options.orbArgs.push_back(arg);
            if (hasValue) options.orbArgs.push_back(argv[++i]);
        } else {
            usageError("unknown option '" + arg + "' (usage: ModelLoader [-f file] [-o key:value]...)");
        }
    }
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) usageError("cannot read the configuration file " + file);
        try {
            options.config.load(in);
        } catch (const coil::PropertiesParseError& e) {
            usageError(file + ": " + e.what());
        }
    }
    for (const auto& kv : overrides) options.config.setProperty(kv.first, kv.second);
    return options;
}

// Builds the broker from the settings plus the -ORB arguments. Endpoints from both spellings of
// the key are gathered, and each becomes its own endPoint option, so the broker listens on all of
// them.
CORBA::ORB_ptr initOrb(const Options& options)
{
    std::vector<std::string> endpoints;
    for (const char* key : {"corba.endpoint", "corba.endpoints"})
        for (const std::string& e : coil::split(options.config.getProperty(key), ","))
            if (!e.empty()) endpoints.push_back(endPointFor(e));
    // With no endpoint configured the broker listens on loopback alone, on a port the system
    // picks.
    if (endpoints.empty()) endpoints.push_back("giop:tcp:127.0.0.1:");
    std::vector<std::pair<std::string, std::string> > orbOptions;
    for (const std::string& e : endpoints) orbOptions.emplace_back("endPoint", e);
    orbOptions.emplace_back("clientCallTimeOutPeriod", options.config.getProperty("corba.client_call_timeout"));
    orbOptions.emplace_back("clientConnectTimeOutPeriod", options.config.getProperty("corba.client_connect_timeout"));
    // ORB_init takes name and value pairs closed by a pair of nulls, hence the extra row. The
    // table borrows the character data of orbOptions, so that vector must be complete before this
    // point and must outlive the call; growing it later could move the strings.
    std::unique_ptr<const char* [][2]> table(new const char*[orbOptions.size() + 1][2]);
    for (std::size_t i = 0; i <= orbOptions.size(); ++i) {
        table[i][0] = i < orbOptions.size() ? orbOptions[i].first.c_str() : nullptr;
        table[i][1] = i < orbOptions.size() ? orbOptions[i].second.c_str() : nullptr;
    }

    std::vector<std::string> args = {"ModelLoader"};
    args.insert(args.end(), options.orbArgs.begin(), options.orbArgs.end());
    std::vector<char*> cargs;
    // These pointers lead into args, which must not change size from here on. The closing null
    // follows the argv convention and is not counted in cargc.
    for (std::string& a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    int cargc = static_cast<int>(args.size());
    return CORBA::ORB_init(cargc, cargs.data(), "omniORB4", table.get());
}

// Takes the text before the first comma: "hostA:2809,hostB" gives "hostA:2809". An empty first
// entry, as in ",hostB", gives localhost and not the second entry.
std::string firstNameServer(const coil::Properties& config)
{
    const std::string all = config.getProperty("corba.nameservers");
    std::string first = coil::trim(all.substr(0, all.find(',')));
    return first.empty() ? "localhost" : first;
}

// Binds ref again when the name has gone or points to an object that no
// longer answers; a live object bound there (another loader) is left alone.
// Reports each change of state once.
class BindingKeeper
{
public:
    // Borrows both the naming client and the reference without duplicating them, so they must
    // outlive the keeper; main declares them earlier in the same block.
    BindingKeeper(RTC::CorbaNaming& naming, CORBA::Object_ptr ref, const std::string& nameServer)
        : naming_(naming), ref_(ref), nameServer_(nameServer)
    {
    }

    // One round of the check. The inner handlers turn a missing name or an unresponsive object
    // into a rebind, while CORBA errors from the naming calls themselves reach the outer handler
    // and mark the service unreachable. Nothing is retried here; the next round does that.
    void check()
    {
        try {
            bool rebind = false;
            try {
                CORBA::Object_var bound = naming_.resolve(kBindingName);
                // When the name still leads to our own object there is nothing to do, and no call
                // is made to find out whether it is alive.
                if (!bound->_is_equivalent(ref_)) {
                    try {
                        // This asks the foreign object itself. A system exception, such as a
                        // refused connection, counts as dead just like a true answer, and it is
                        // caught here so that it is not taken for a naming service failure.
                        rebind = bound->_non_existent();
                    } catch (const CORBA::SystemException&) {
                        rebind = true;
                    }
                }
            } catch (const CosNaming::NamingContext::NotFound&) {
                rebind = true;
            }
            if (rebind) {
                // If this throws, the outer handler records the outage and the name is tried again
                // at the next check.
                naming_.rebindByString(kBindingName, ref_);
                std::cerr << "ModelLoader: bound ModelLoader again in the naming service at " << nameServer_ << std::endl;
            }
            if (!reachable_) std::cerr << "ModelLoader: naming service at " << nameServer_ << " reachable again" << std::endl;
            reachable_ = true;
        } catch (const CORBA::Exception& e) {
            // The flag limits the message to the first failed check of an outage; the first
            // successful check after it prints the recovery line.
            if (reachable_)
                std::cerr << "ModelLoader: naming service at " << nameServer_ << " unreachable (CORBA::" << e._name()
                          << "); will bind ModelLoader there again when it answers" << std::endl;
            reachable_ = false;
        }
    }

private:
    RTC::CorbaNaming& naming_;
    CORBA::Object_ptr ref_;
    const std::string nameServer_;
    // Starts as true because main creates the keeper after its own first bind has succeeded.
    bool reachable_ = true;
};

// Removes the binding unless another loader has taken the name since.
void unbindIfOurs(RTC::CorbaNaming& naming, CORBA::Object_ptr ours)
{
    // The name is resolved again just before removal, since another process may have rebound it. A
    // name that is already gone counts as success, and other errors are reported without stopping
    // the shutdown.
    try {
        CORBA::Object_var bound = naming.resolve(kBindingName);
        if (bound->_is_equivalent(ours)) naming.unbind(kBindingName);
    } catch (const CosNaming::NamingContext::NotFound&) {
    } catch (const CORBA::Exception& e) {
        std::cerr << "ModelLoader: could not unbind ModelLoader: CORBA::" << e._name() << std::endl;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked in every thread (the ORB's inherit the mask); main waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const Options options = parseCommandLine(argc, argv);
    const std::string nameServer = firstNameServer(options.config);
    double checkInterval_s = 10.0;
    long cacheBytes = 0;
    try {
        const RTC::Settings settings(options.config);
        checkInterval_s = settings.number("naming.update.interval");
        cacheBytes = settings.integer("modelloader.cache_bytes");
    } catch (const RTC::SettingError& e) {
        usageError(e.what());
    }
    CORBA::ORB_var orb;
    try {
        orb = initOrb(options);
    } catch (const CORBA::Exception& e) {
        usageError(std::string("cannot start the broker: CORBA::") + e._name());
    }
    int status = 0;
    try {
        CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject.in());
        // The oneway shutdown ends the process the way a stop signal does.
        PortableServer::Servant_var<ModelLoaderServant> servant =
            new ModelLoaderServant([] { ::kill(::getpid(), SIGTERM); }, static_cast<std::size_t>(cacheBytes));
        PortableServer::ObjectId_var id = poa->activate_object(servant.in());
        poa->the_POAManager()->activate();
        CORBA::Object_var ref = poa->id_to_reference(id.in());

        RTC::CorbaNaming naming(orb.in(), nameServer.c_str());
        try {
            naming.rebindByString(kBindingName, ref.in());
        } catch (const CORBA::Exception& e) {
            std::cerr << "ModelLoader: cannot bind ModelLoader in the naming service at " << nameServer
                      << ": CORBA::" << e._name() << std::endl;
            orb->destroy();
            return 1;
        }
        std::cout << "ModelLoader ready" << std::endl;

        BindingKeeper keeper(naming, ref.in(), nameServer);
        timespec interval;
        interval.tv_sec = static_cast<time_t>(checkInterval_s);
        interval.tv_nsec = static_cast<long>((checkInterval_s - std::floor(checkInterval_s)) * 1e9);
        while (sigtimedwait(&stopSignals, nullptr, &interval) < 0) keeper.check();
        unbindIfOurs(naming, ref.in());
        orb->shutdown(true);
    } catch (const CORBA::Exception& e) {
        std::cerr << "ModelLoader: CORBA::" << e._name() << std::endl;
        status = 1;
    }
    orb->destroy();
    return status;
}
