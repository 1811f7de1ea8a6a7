// The model loader service object (OpenHRP ModelLoader). It reads model files
// on this host and hands out BodyInfo and SceneInfo objects describing them.
// getBodyInfo answers from a cache keyed by the file's identity (device,
// inode, size, modification time), so every path naming one version of a
// file shares one load, while every file it inlines keeps its identity; each
// request string gets an object of its own over that load. The load
// operations always read afresh and replace the cache entry. The cache is
// bounded in bytes, least recently used out. Loads run one at a time on one
// thread, which bounds the memory concurrent requests can take; cached
// answers do not wait for them.
#ifndef MODELLOADER_MODELLOADERSERVANT_H_INCLUDED
#define MODELLOADER_MODELLOADERSERVANT_H_INCLUDED

#include "BodyInfoServant.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/types.h>

/// Runs one job at a time on a thread of its own, so every load allocates
/// from the same memory arena and reuses what the previous load freed,
/// whichever broker thread asked for it.
class LoadWorker
{
public:
    LoadWorker();
    ~LoadWorker();
    LoadWorker(const LoadWorker&) = delete;
    LoadWorker& operator=(const LoadWorker&) = delete;

    /// Runs job on the worker and returns when it has; its exception is rethrown here.
    void run(const std::function<void()>& job);

private:
    void loop();

    std::mutex callers_;                    // one job at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr failure_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

/// What stands for one version of one file, whatever path names it.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;

    bool operator<(const FileIdentity& o) const
    {
        return std::tie(device, inode, size, mtimeNs) < std::tie(o.device, o.inode, o.size, o.mtimeNs);
    }
    bool operator==(const FileIdentity& o) const { return !(*this < o) && !(o < *this); }
};

/// The identity of the file at path; false when it cannot be stat'ed.
bool identityOf(const std::string& path, FileIdentity& out);

class ModelLoaderServant : public virtual POA_OpenHRP::ModelLoader
{
public:
    /// onShutdown runs once the oneway shutdown has emptied the cache;
    /// cacheBytes bounds the data the cache keeps (the newest load always stays).
    ModelLoaderServant(std::function<void()> onShutdown, std::size_t cacheBytes)
        : onShutdown_(std::move(onShutdown)), cacheBytes_(cacheBytes)
    {
    }

    OpenHRP::BodyInfo_ptr getBodyInfo(const char* url) override;
    OpenHRP::BodyInfo_ptr getBodyInfoEx(const char* url, const OpenHRP::ModelLoader::ModelLoadOption& option) override;
    OpenHRP::BodyInfo_ptr loadBodyInfo(const char* url) override;
    OpenHRP::BodyInfo_ptr loadBodyInfoEx(const char* url, const OpenHRP::ModelLoader::ModelLoadOption& option) override;
    OpenHRP::SceneInfo_ptr loadSceneInfo(const char* url) override;
    void clearData() override;
    void shutdown() override;

private:
    struct FileStamp
    {
        std::string path;
        FileIdentity identity;
    };
    /// A BodyInfo for the load, handed out for one request string.
    struct View
    {
        OpenHRP::BodyInfo_var ref;
        PortableServer::Servant_var<BodyInfoServant> servant;
    };
    /// One load of one version of a file.
    struct CacheEntry
    {
        std::shared_ptr<LoadedModel> model;
        std::vector<FileStamp> inlined;         // fresh while each keeps its identity
        std::map<std::string, View> views;      // by the exact request string
        unsigned long long lastUse = 0;
    };
    /// An object handed out, with the data it keeps alive.
    struct HandedOut
    {
        PortableServer::ServantBase* servant;
        const void* data;
        std::size_t bytes;
    };

    /// Reads and describes the model, with its textures' images when asked;
    /// prints the standard progress lines. Throws ModelLoaderException with a
    /// one-line description.
    hrp::BodyInfoData read(const std::string& url, bool asScene, bool withImages, std::vector<FileStamp>& inlined,
                           OpenHRP::TransformedShapeIndexSequence* sceneShapes);
    hrp::BodyInfoData readOnWorker(const std::string& url, bool asScene, bool withImages,
                                   std::vector<FileStamp>& inlined, OpenHRP::TransformedShapeIndexSequence* sceneShapes);
    OpenHRP::BodyInfo_ptr load(const std::string& url, const OpenHRP::ModelLoader::ModelLoadOption& option);
    /// A new object over model answering for url; call without cacheMutex_.
    View makeView(const std::shared_ptr<LoadedModel>& model, const std::string& url);
    /// Bounding boxes of the model's data as loaded, in place of its shapes.
    void showBoxes(LoadedModel& model, const OpenHRP::ModelLoader::ModelLoadOption& option);
    /// Drops the least recently used entries beyond the byte bound, never `keep`.
    void evictBeyondBound(const FileIdentity& keep);
    /// Keeps the objects handed out bounded in count and, with the cache, in
    /// the bytes their data take: the oldest ones no cache entry holds are
    /// deactivated first. Call without cacheMutex_.
    void remember(const HandedOut& object);
    /// The objects remember lets go, taken out of handedOut_; with cacheMutex_.
    std::vector<PortableServer::ServantBase*> retireBeyondBounds(std::size_t cachedBytes);

    std::function<void()> onShutdown_;
    const std::size_t cacheBytes_;
    LoadWorker worker_;                         // runs every load
    std::mutex cacheMutex_;
    std::map<FileIdentity, CacheEntry> cache_;
    unsigned long long useClock_ = 0;
    std::deque<HandedOut> handedOut_;           // oldest first
    std::size_t handedOutBytes_ = 0;            // their bytes, shared data counted per holder
};

#endif
