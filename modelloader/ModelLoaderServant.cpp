/*
 * Turns model files into CORBA objects, either by a fresh read or from data already cached. A
 * fresh read goes from load through read to the worker thread, where readOnWorker parses the file,
 * describes it, adds the images and converts the result; the LoadedModel built from that is shared
 * by the cache entry and the servants answering over it. cacheMutex_ guards the cache, its use
 * clock and the list of objects handed out, and is free while the worker runs or a servant is
 * activated or deactivated. New objects go through remember after their cache entry is in place,
 * so that the search for objects to retire sees which ones the cache still holds.
 */
#include "ModelLoaderServant.h"

#include "BoundingBoxes.h"
#include "ImageFile.h"

#include <hrpVrml/FileUrl.h>
#include <hrpVrml/ModelReader.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include <malloc.h>

#include <sys/stat.h>

namespace {

// Objects handed out and kept answering; beyond this the oldest uncached go.
const std::size_t kMaxObjects = 256;
// Loads of fewer model bytes free too little to be worth handing back to the
// system (which costs more than such a load).
const std::size_t kTrimAfterBytes = 1 << 20;

// Text and newline go out as one string, so lines of concurrent requests are less apt to be split
// between the two.
void say(const std::string& line)
{
    std::cout << (line + "\n") << std::flush;
}

void warn(const std::string& line)
{
    std::cerr << ("ModelLoader: " + line + "\n") << std::flush;
}

// Both lines are printed before the throw, so the server's output shows the reason even when the
// client drops the exception.
[[noreturn]] void refuse(const std::string& description)
{
    say("loading failed.");
    say(description);
    throw OpenHRP::ModelLoader::ModelLoaderException(description.c_str());
}

// Each texture's image from the file its url names (a .png or .jpg, the
// extension in any case), within what is left of the load's byte budget. An
// image that cannot be read stays empty and is reported.
void readImages(std::vector<hrp::TextureDescription>& textures, std::size_t usedBytes)
{
    // Clamped at zero because the sizes are unsigned: a scene over the limit would otherwise wrap
    // round to a huge budget.
    std::size_t left = hrp::vrml::maxLoadBytes > usedBytes ? hrp::vrml::maxLoadBytes - usedBytes : 0;
    for (hrp::TextureDescription& t : textures) {
        // Without a dot find_last_of gives npos, which min turns into the length, so substr yields
        // an empty extension instead of throwing. "tex/a.PNG" gives ".PNG", lowered below to
        // ".png"; an empty url is skipped, which leaves its texture as it was described.
        std::string extension = t.url.substr(std::min(t.url.size(), t.url.find_last_of('.')));
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char first.
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".png" && extension != ".jpg") continue;
        try {
            DecodedImage image = readImageFile(t.url, left);
            // Comes before the move, which leaves the size of pixels unspecified. It relies on
            // readImageFile returning no more than the limit it was given.
            left -= image.pixels.size();
            t.image = std::move(image.pixels);
            t.numComponents = image.numComponents;
            t.width = image.width;
            t.height = image.height;
        } catch (const std::exception& e) {
            warn(e.what());
        }
    }
}

// Works from the plain base pointer, so remember can deactivate BodyInfo and SceneInfo objects
// alike.
PortableServer::POA_var rootPoa(PortableServer::ServantBase& servant)
{
    return servant._default_POA();
}

// What getBodyInfo and loadBodyInfo stand for: no images, no bounding boxes.
OpenHRP::ModelLoader::ModelLoadOption plainOption()
{
    OpenHRP::ModelLoader::ModelLoadOption option;
    option.readImage = false;
    option.AABBdata.length(0);
    // With AABBdata empty, load and getBodyInfoEx skip showBoxes, so this value is not looked at.
    option.AABBtype = OpenHRP::ModelLoader::AABB_NUM;
    return option;
}

} // namespace

// stat follows symbolic links, so a link and its target share one identity. On failure out keeps
// what it held.
bool identityOf(const std::string& path, FileIdentity& out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

// thread_ is the last member declared, so the mutexes, the condition and the flags exist before
// loop starts to use them.
LoadWorker::LoadWorker() : thread_([this] { loop(); }) {}

// The flag is set under mutex_, or the worker could test it, miss the notification and sleep on.
// join waits for a running job, since loop looks at stopping_ only between jobs.
LoadWorker::~LoadWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// callers_ is held until the job is done, so a second caller queues there and cannot overwrite
// job_. The pointer to the caller's job stays valid because run does not return earlier. A job
// must not call run itself: it would wait for callers_ for ever.
void LoadWorker::run(const std::function<void()>& job)
{
    std::lock_guard<std::mutex> one(callers_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    done_ = false;
    failure_ = nullptr;
    // Caller and worker wait on the same condition with different predicates, so both are woken
    // and each tests its own.
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
}

void LoadWorker::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // done_ stays true until the next run resets it, which keeps the worker from starting the
        // same job again before its caller has woken.
        changed_.wait(lock, [this] { return stopping_ || (job_ && !done_); });
        if (stopping_) return;
        const std::function<void()>* job = job_;
        // Released during the job, so the destructor can set stopping_ without waiting for a long
        // load.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*job)();
        } catch (...) {
            // An exception leaving the thread function would end the process. Stored here, it is
            // rethrown by run on the broker thread, which is how a refusal reaches the client.
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        done_ = true;
        changed_.notify_all();
    }
}

hrp::BodyInfoData ModelLoaderServant::read(const std::string& url, bool asScene, bool withImages,
                                           std::vector<FileStamp>& inlined,
                                           OpenHRP::TransformedShapeIndexSequence* sceneShapes)
{
    hrp::BodyInfoData data;
    worker_.run([&] { data = readOnWorker(url, asScene, withImages, inlined, sceneShapes); });
    return data;
}

hrp::BodyInfoData ModelLoaderServant::readOnWorker(const std::string& url, bool asScene, bool withImages,
                                                   std::vector<FileStamp>& inlined,
                                                   OpenHRP::TransformedShapeIndexSequence* sceneShapes)
{
    const std::string path = hrp::pathOfFileUrl(url);
    hrp::BodyInfoData data;
    // What a large load frees goes back to the system before the next one starts.
    struct ReleaseOnExit
    {
        // Starts true, so a parse that throws before its size is known also trims. The object is
        // declared before model, so model is destroyed first and its memory is already free when
        // the trim runs.
        bool large = true;
        ~ReleaseOnExit()
        {
            if (large) ::malloc_trim(0);
        }
    } release;
    inlined.clear();
    FileIdentity unused;
    // Taken before the parse, so the general handler below can tell a file that was missing from
    // one that exists but failed.
    const bool exists = identityOf(path, unused);
    hrp::ModelDescription model;
    try {
        const hrp::vrml::Scene scene = hrp::vrml::parseFile(path);
        release.large = scene.bytes >= kTrimAfterBytes;
        model = asScene ? hrp::describeScene(scene, path) : hrp::describeModel(scene, true, path);
        if (withImages) readImages(model.textures, scene.bytes);
        for (const std::string& file : scene.inlinedFiles) {
            FileStamp s{file, FileIdentity()};
            if (identityOf(file, s.identity)) inlined.push_back(s);
        }
    } catch (const hrp::vrml::FileNotFound&) {
        refuse(hrp::normalisedPath(path) + " cannot be found.");
    } catch (const std::exception& e) {
        refuse(exists ? e.what() : hrp::normalisedPath(path) + " cannot be found.");
    }
    for (const std::string& note : model.notes) warn(note);
    // Just the messages are left to print: model is already filled, and no second read follows
    // here.
    if (!model.fallbackReason.empty() && !asScene) {
        say(model.fallbackReason);
        say("Retrying to load the file as a standard VRML file");
    }
    const std::string tooLarge = hrp::toBodyInfoData(model, data);
    if (!tooLarge.empty()) refuse(tooLarge);
    // Takes the placed shapes of the first link, so a scene's description must have at least one.
    if (sceneShapes) hrp::toShapeIndices(model.links[0].shapes, *sceneShapes);
    return data;
}

ModelLoaderServant::View ModelLoaderServant::makeView(const std::shared_ptr<LoadedModel>& model, const std::string& url)
{
    View view;
    view.servant = new BodyInfoServant(model, hrp::pathOfFileUrl(url));
    // _this activates the servant in its POA and returns a new reference, which the _var owns. The
    // Servant_var holds the count that came with new, so the view keeps the servant alive on its
    // own.
    view.ref = view.servant->_this();
    return view;
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::load(const std::string& url,
                                               const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    say("loading " + url);
    // The identity before reading: a file changed during the read is read again next time.
    FileIdentity identity;
    const bool known = identityOf(hrp::pathOfFileUrl(url), identity);
    CacheEntry entry;
    entry.model = std::make_shared<LoadedModel>(read(url, false, option.readImage, entry.inlined, nullptr));
    if (option.AABBdata.length() > 0) showBoxes(*entry.model, option);
    say("The model was successfully loaded ! ");
    const View view = makeView(entry.model, url);
    entry.views[url] = view;
    // Built before entry is moved into the cache, as entry.model is empty afterwards, and after
    // showBoxes, so bytes measures the data that is handed out.
    const HandedOut handedOut{view.servant.in(), entry.model.get(), entry.model->bytes()};
    // Without an identity there is no key: the object is still handed out, but the next request
    // reads again.
    if (known) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Older versions of the same file are not asked for again.
        for (auto it = cache_.begin(); it != cache_.end();)
            it = it->first.device == identity.device && it->first.inode == identity.inode ? cache_.erase(it) : ++it;
        entry.lastUse = ++useClock_;
        cache_[identity] = std::move(entry);
        evictBeyondBound(identity);
    }
    remember(handedOut);
    return OpenHRP::BodyInfo::_duplicate(view.ref.in());
}

// Call with cacheMutex_ held. With a bound of 100 and entries of 60 (oldest), 30 and 40 (keep),
// the total of 130 falls to 70 after one removal. A single entry above the bound stays.
void ModelLoaderServant::evictBeyondBound(const FileIdentity& keep)
{
    std::size_t total = 0;
    for (auto& e : cache_) total += e.second.model->bytes();
    while (total > cacheBytes_ && cache_.size() > 1) {
        auto oldest = cache_.end();
        // The test for end comes before the comparison so that end is not dereferenced. As keep is
        // in the cache and the size is above one, some other entry is found.
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (!(it->first == keep) && (oldest == cache_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        total -= oldest->second.model->bytes();
        cache_.erase(oldest);
    }
}

// Starts from the data as loaded, so a later request for other boxes does not build on earlier
// ones. It runs on the worker, so even a cached answer with boxes waits for a load in progress.
void ModelLoaderServant::showBoxes(LoadedModel& model, const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    worker_.run([&] {
        hrp::BodyInfoData data = model.loaded();
        replaceShapesByBoxes(data, option.AABBdata, option.AABBtype);
        model.replace(std::move(data));
    });
}

void ModelLoaderServant::remember(const HandedOut& object)
{
    std::vector<PortableServer::ServantBase*> retire;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        handedOut_.push_back(object);
        handedOutBytes_ += object.bytes;
        std::size_t cachedBytes = 0;
        for (const auto& e : cache_) cachedBytes += e.second.model->bytes();
        // The sum counts shared data once per holder: only beyond the bound is it worth counting exactly.
        if (handedOut_.size() > kMaxObjects || cachedBytes + handedOutBytes_ > cacheBytes_)
            retire = retireBeyondBounds(cachedBytes);
    }
    // Deactivation calls into the broker, so it runs after cacheMutex_ is released. Clients still
    // holding a reference to such an object can no longer reach it.
    for (PortableServer::ServantBase* s : retire) {
        PortableServer::POA_var poa = rootPoa(*s);
        PortableServer::ObjectId_var id = poa->servant_to_id(s);
        poa->deactivate_object(id.in());
    }
}

// Bytes fall only when the last holder of some data goes. With a bound of 100, 30 cached, two old
// objects sharing 50 and the newest holding 40, the exact sum is 120: retiring the first old
// object changes nothing, the second brings it to 70 and the loop stops.
std::vector<PortableServer::ServantBase*> ModelLoaderServant::retireBeyondBounds(std::size_t cachedBytes)
{
    auto inCache = [&](const HandedOut& h) {
        for (const auto& e : cache_)
            for (const auto& v : e.second.views)
                if (v.second.servant.in() == h.servant) return true;
        return false;
    };
    auto dataInCache = [&](const void* data) {
        for (const auto& e : cache_)
            if (e.second.model.get() == data) return true;
        return false;
    };
    // Data only handed-out objects keep alive: each once, with its holders.
    struct Held
    {
        const void* data;
        std::size_t bytes;
        int holders;
        bool operator<(const Held& o) const { return data < o.data; }
    };
    // Within the bound even counted per holder (the usual case), only the count matters.
    const bool exact = cachedBytes + handedOutBytes_ > cacheBytes_;
    std::vector<Held> distinct;
    if (exact) {
        std::vector<Held> held;
        for (const HandedOut& h : handedOut_)
            if (!dataInCache(h.data)) held.push_back(Held{h.data, h.bytes, 1});
        // Sorting puts equal pointers side by side, so one pass can fold them, and it gives the
        // order lower_bound needs further down.
        std::sort(held.begin(), held.end());
        for (const Held& h : held) {
            if (!distinct.empty() && distinct.back().data == h.data) ++distinct.back().holders;
            else distinct.push_back(h);
        }
    }
    std::size_t bytes = cachedBytes;
    for (const Held& h : distinct) bytes += h.bytes;
    std::vector<PortableServer::ServantBase*> retire;
    // Oldest first; the newest object always stays.
    for (auto it = handedOut_.begin(); it + 1 < handedOut_.end();) {
        if (handedOut_.size() <= kMaxObjects && bytes <= cacheBytes_) break;
        if (inCache(*it)) {
            ++it;
            continue;
        }
        // Finds nothing when the cache still holds the data; letting the object go then frees no
        // bytes, and the sum stays as it is.
        auto d = std::lower_bound(distinct.begin(), distinct.end(), Held{it->data, 0, 0});
        if (d != distinct.end() && d->data == it->data && --d->holders == 0) bytes -= d->bytes;
        handedOutBytes_ -= it->bytes;
        retire.push_back(it->servant);
        it = handedOut_.erase(it);
    }
    return retire;
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::getBodyInfo(const char* url)
{
    return getBodyInfoEx(url, plainOption());
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::getBodyInfoEx(const char* url,
                                                        const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    FileIdentity identity;
    // A file that cannot be stat'ed goes to load, which reports the failure to the client.
    if (!identityOf(hrp::pathOfFileUrl(url), identity)) return load(url, option);
    std::shared_ptr<LoadedModel> model;
    OpenHRP::BodyInfo_var answer;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        auto found = cache_.find(identity);
        if (found != cache_.end()) {
            // One inlined file changed or gone makes the whole entry stale. Objects handed out
            // earlier keep their model through the shared pointer.
            for (const FileStamp& f : found->second.inlined) {
                FileIdentity now;
                if (!identityOf(f.path, now) || !(now == f.identity)) {
                    cache_.erase(found);
                    found = cache_.end();
                    break;
                }
            }
        }
        if (found != cache_.end()) {
            found->second.lastUse = ++useClock_;
            model = found->second.model;
            auto view = found->second.views.find(url);
            if (view != found->second.views.end()) answer = OpenHRP::BodyInfo::_duplicate(view->second.ref.in());
        }
    }
    if (!model) return load(url, option);
    say(std::string("cache found for ") + url);
    if (CORBA::is_nil(answer.in())) {
        // Another name of a cached file: an object of its own over the same data.
        const View view = makeView(model, url);
        answer = OpenHRP::BodyInfo::_duplicate(view.ref.in());
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            auto found = cache_.find(identity);
            // The lock was free while the view was made, so the entry may have been evicted or
            // replaced by another load. emplace leaves a view that another thread added first.
            if (found != cache_.end() && found->second.model == model) found->second.views.emplace(url, view);
        }
        remember(HandedOut{view.servant.in(), model.get(), model->bytes()});
    }
    // The cached data itself answers boxes from now on.
    if (option.AABBdata.length() > 0) showBoxes(*model, option);
    return answer._retn();
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::loadBodyInfo(const char* url)
{
    return load(url, plainOption());
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::loadBodyInfoEx(const char* url,
                                                         const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    return load(url, option);
}

OpenHRP::SceneInfo_ptr ModelLoaderServant::loadSceneInfo(const char* url)
{
    say(std::string("loading ") + url);
    std::vector<FileStamp> inlined;
    OpenHRP::TransformedShapeIndexSequence shapes;
    hrp::BodyInfoData data = read(url, true, true, inlined, &shapes);
    say("The model was successfully loaded ! ");
    PortableServer::Servant_var<SceneInfoServant> servant = new SceneInfoServant(std::move(data), shapes);
    OpenHRP::SceneInfo_var ref = servant->_this();
    // Scenes are not cached. The servant stands for its own data here, so it counts as the single
    // holder.
    remember(HandedOut{servant.in(), servant.in(), servant->bytes()});
    return ref._retn();
}

void ModelLoaderServant::clearData()
{
    // Objects already handed out stay active with their data; the next remember counts them
    // without the cache.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.clear();
}

void ModelLoaderServant::shutdown()
{
    clearData();
    onShutdown_();
}
