/*
 * Serves model requests by parsing files on a single worker thread and wrapping the result in
 * CORBA objects. A request checks the cache first or goes straight to a load, which passes through
 * the worker, converts the description and activates a servant. Body objects are then cached by
 * url, together with the modification times that decide whether they are still fresh; scene
 * objects are not cached. One mutex guards the cache and the list of objects handed out, and it is
 * not recursive, so the methods that take it must not be called with it held.
 */
#include "ModelLoaderServant.h"

#include "BoundingBoxes.h"
#include "ImageFile.h"
#include "ModelUrl.h"

#include <hrpVrml/ModelReader.h>

#include <iostream>

#include <malloc.h>

#include <sys/stat.h>

namespace {

// Objects handed out and kept answering; beyond this the oldest uncached go.
const std::size_t kMaxObjects = 256;

// The newline is joined on first so that the line goes out in one insertion, which keeps lines
// from several broker threads from mixing as easily.
void say(const std::string& line)
{
    std::cout << (line + "\n") << std::flush;
}

void warn(const std::string& line)
{
    std::cerr << ("ModelLoader: " + line + "\n") << std::flush;
}

// Returns false and leaves mtime untouched when the file cannot be examined.
bool stamp(const std::string& path, std::time_t& mtime)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    mtime = st.st_mtime;
    return true;
}

// The client gets the same description that is printed here.
[[noreturn]] void refuse(const std::string& description)
{
    say("loading failed.");
    say(description);
    throw OpenHRP::ModelLoader::ModelLoaderException(description.c_str());
}

// Each texture's image from the file its url names (relative to the file the
// texture was written in), within what is left of the load's byte budget. An
// image that cannot be read stays empty and is reported.
void readImages(std::vector<hrp::TextureDescription>& textures, std::size_t usedBytes)
{
    // The subtraction is guarded because both values are unsigned; a scene that has used the whole
    // allowance leaves 0 and not a huge number.
    std::size_t left = hrp::vrml::maxLoadBytes > usedBytes ? hrp::vrml::maxLoadBytes - usedBytes : 0;
    for (hrp::TextureDescription& t : textures) {
        if (t.url.empty()) continue;
        std::string path = modelPathOf(t.url);
        const std::size_t slash = t.file.rfind('/');
        // A relative path is joined to the directory of the file that holds the texture:
        // "skin.png" written in "/models/arm.wrl" becomes "/models/skin.png". With no slash in
        // that file's name the path stays relative to the working directory.
        if (path[0] != '/' && slash != std::string::npos) path = t.file.substr(0, slash + 1) + path;
        try {
            DecodedImage image = readImageFile(path, left);
            // Pixels stay in memory with the model, so they reduce what later textures may use.
            // The encoded file was freed when readImageFile returned and is not charged.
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
    option.AABBtype = OpenHRP::ModelLoader::AABB_NUM;
    return option;
}

} // namespace

// thread_ is the last member declared, so the mutexes, the condition and the flags are ready
// before loop starts to use them. Keep it last.
LoadWorker::LoadWorker() : thread_([this] { loop(); }) {}

// A job already running is finished first; loop sees the flag when it next waits, and join returns
// after that.
LoadWorker::~LoadWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Hands one job over and blocks until it is done. callers_ is held throughout, so other callers
// queue there, while mutex_ guards the handover fields and is released during the wait. A job must
// not call run itself: it would wait for callers_, which its own caller holds.
void LoadWorker::run(const std::function<void()>& job)
{
    std::lock_guard<std::mutex> one(callers_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Storing a bare pointer is enough, because the caller's function object stays alive until run
    // returns.
    job_ = &job;
    done_ = false;
    failure_ = nullptr;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
}

void LoadWorker::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The done_ test keeps a finished job from running a second time in the gap before its
        // caller wakes and clears job_.
        changed_.wait(lock, [this] { return stopping_ || (job_ && !done_); });
        if (stopping_) return;
        const std::function<void()>* job = job_;
        // The job runs without the mutex, so that the destructor can set its flag in the meantime.
        // Whatever the job throws is kept for run to rethrow, since an exception leaving a
        // thread's function would end the process.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*job)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        done_ = true;
        changed_.notify_all();
    }
}

// The references captured by the job stay valid because run does not return before the job ends. A
// refusal thrown on the worker surfaces here, on the broker's thread.
hrp::BodyInfoData ModelLoaderServant::read(const std::string& url, bool asScene, bool withImages,
                                           std::vector<FileStamp>& files,
                                           OpenHRP::TransformedShapeIndexSequence* sceneShapes)
{
    hrp::BodyInfoData data;
    worker_.run([&] { data = readOnWorker(url, asScene, withImages, files, sceneShapes); });
    return data;
}

hrp::BodyInfoData ModelLoaderServant::readOnWorker(const std::string& url, bool asScene, bool withImages,
                                                   std::vector<FileStamp>& files,
                                                   OpenHRP::TransformedShapeIndexSequence* sceneShapes)
{
    const std::string path = modelPathOf(url);
    hrp::BodyInfoData data;
    // What the load frees goes back to the system before the next one starts.
    struct ReleaseOnExit
    {
        // The model is declared after this guard and so is destroyed before it; the parsed scene
        // has gone earlier still, at the end of the try block. Their memory is therefore already
        // free when the trim runs.
        ~ReleaseOnExit() { ::malloc_trim(0); }
    } release;
    files.clear();
    FileStamp main{path, 0};
    // The time is taken before parsing. If the file changes while it is being read, the older
    // stamp stays in the cache entry and the next lookup finds a mismatch and loads again.
    const bool exists = stamp(path, main.mtime);
    hrp::ModelDescription model;
    try {
        const hrp::vrml::Scene scene = hrp::vrml::parseFile(path);
        model = asScene ? hrp::describeScene(scene, path) : hrp::describeModel(scene, true, path);
        if (withImages) readImages(model.textures, scene.bytes);
        files.push_back(main);
        // Inlined files are known only after the parse, so they are stamped here. Texture files
        // are not added, so a changed image alone does not make an entry stale.
        for (const std::string& inlined : scene.inlinedFiles) {
            FileStamp s{inlined, 0};
            if (stamp(inlined, s.mtime)) files.push_back(s);
        }
    } catch (const hrp::vrml::FileNotFound&) {
        refuse(normalisedPath(path) + " cannot be found.");
    } catch (const std::exception& e) {
        // If the file could not be examined at the start, the parser's own message is replaced by
        // the plainer one.
        refuse(exists ? e.what() : normalisedPath(path) + " cannot be found.");
    }
    for (const std::string& note : model.notes) warn(note);
    if (!model.fallbackReason.empty() && !asScene) {
        say(model.fallbackReason);
        say("Retrying to load the file as a standard VRML file");
    }
    const std::string tooLarge = hrp::toBodyInfoData(model, data);
    if (!tooLarge.empty()) refuse(tooLarge);
    // The transforms and indices for a scene come from the shapes of its first link, which
    // describeScene fills.
    if (sceneShapes) hrp::toShapeIndices(model.links[0].shapes, *sceneShapes);
    return data;
}

// Reads without consulting the cache, and replaces the url's entry only after everything before it
// has succeeded, so a failed load leaves the former entry in place. Boxes are applied before the
// object is activated, so no client sees the original shapes first.
OpenHRP::BodyInfo_ptr ModelLoaderServant::load(const std::string& url,
                                               const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    say("loading " + url);
    CacheEntry entry;
    entry.servant = new BodyInfoServant(read(url, false, option.readImage, entry.files, nullptr));
    if (option.AABBdata.length() > 0) showBoxes(*entry.servant, option);
    say("The model was successfully loaded ! ");
    entry.ref = entry.servant->_this();
    remember(entry.servant.in());
    OpenHRP::BodyInfo_var answer = OpenHRP::BodyInfo::_duplicate(entry.ref.in());
    // Taken only now because remember locks the same mutex.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_[url] = entry;
    return answer._retn();
}

void ModelLoaderServant::showBoxes(BodyInfoServant& servant, const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    // Starts from the data as loaded and not from what the object shows at present, so a second
    // request with other settings does not build boxes out of boxes.
    worker_.run([&] {
        hrp::BodyInfoData data = servant.loaded();
        replaceShapesByBoxes(data, option.AABBdata, option.AABBtype);
        servant.replace(std::move(data));
    });
}

// Adds the new object, then walks from the oldest while there are more than kMaxObjects. With 257
// objects of which the oldest is cached, that one is skipped and the next uncached one is retired,
// leaving 256. Cached objects are passed over, so the total can exceed the limit when too few
// others remain.
void ModelLoaderServant::remember(PortableServer::ServantBase* servant)
{
    std::vector<PortableServer::ServantBase*> retire;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        handedOut_.push_back(servant);
        for (auto it = handedOut_.begin(); handedOut_.size() > kMaxObjects && it != handedOut_.end();) {
            bool cached = false;
            for (const auto& entry : cache_)
                if (entry.second.servant.in() == *it) cached = true;
            if (cached) {
                ++it;
                continue;
            }
            retire.push_back(*it);
            it = handedOut_.erase(it);
        }
    }
    // Deactivation waits until the mutex is released, so no POA call is made while cache lookups
    // are blocked.
    for (PortableServer::ServantBase* s : retire) {
        PortableServer::POA_var poa = rootPoa(*s);
        PortableServer::ObjectId_var id = poa->servant_to_id(s);
        poa->deactivate_object(id.in());
    }
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::getBodyInfo(const char* url)
{
    return getBodyInfoEx(url, plainOption());
}

OpenHRP::BodyInfo_ptr ModelLoaderServant::getBodyInfoEx(const char* url,
                                                        const OpenHRP::ModelLoader::ModelLoadOption& option)
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        auto found = cache_.find(url);
        if (found != cache_.end()) {
            bool fresh = true;
            for (const FileStamp& f : found->second.files) {
                std::time_t now;
                // Any difference counts, including an earlier time, so putting back an older copy
                // of a file also causes a reload. A file that can no longer be examined does the
                // same.
                if (!stamp(f.path, now) || now != f.mtime) fresh = false;
            }
            if (fresh) {
                say(std::string("cache found for ") + url);
                // The cached object itself answers boxes from now on.
                if (option.AABBdata.length() > 0) showBoxes(*found->second.servant, option);
                // The duplicate belongs to the caller, and the cache keeps its own reference.
                return OpenHRP::BodyInfo::_duplicate(found->second.ref.in());
            }
        }
    }
    // The lock's block has ended, as load requires. Two requests that miss at the same time each
    // load the file, and the later one's entry stays.
    return load(url, option);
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

// Follows the same path as a body load but keeps nothing in the cache: the stamps are collected
// because read needs somewhere to put them, and then dropped. The object is still counted by
// remember, so it can be retired once it is old enough.
OpenHRP::SceneInfo_ptr ModelLoaderServant::loadSceneInfo(const char* url)
{
    say(std::string("loading ") + url);
    std::vector<FileStamp> files;
    OpenHRP::TransformedShapeIndexSequence shapes;
    hrp::BodyInfoData data = read(url, true, false, files, &shapes);
    say("The model was successfully loaded ! ");
    PortableServer::Servant_var<SceneInfoServant> servant = new SceneInfoServant(std::move(data), shapes);
    OpenHRP::SceneInfo_var ref = servant->_this();
    remember(servant.in());
    return ref._retn();
}

void ModelLoaderServant::clearData()
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // Objects already handed out stay active; without a cache entry they merely become eligible
    // for retirement in remember.
    cache_.clear();
}

void ModelLoaderServant::shutdown()
{
    // The cache is emptied first, because the callback may set the end of the process in motion.
    clearData();
    onShutdown_();
}
