// The model loader service object (OpenHRP ModelLoader). It reads model files
// on this host and hands out BodyInfo and SceneInfo objects describing them.
// getBodyInfo answers from a cache keyed by the exact url string while the
// file and every file it inlines keep their modification times; the load
// operations always read afresh and replace the cache entry. Loads run one
// at a time on one thread, which bounds the memory concurrent requests can
// take; cached answers do not wait for them.
#ifndef MODELLOADER_MODELLOADERSERVANT_H_INCLUDED
#define MODELLOADER_MODELLOADERSERVANT_H_INCLUDED

#include "BodyInfoServant.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class ModelLoaderServant : public virtual POA_OpenHRP::ModelLoader
{
public:
    /// onShutdown runs once the oneway shutdown has emptied the cache.
    explicit ModelLoaderServant(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}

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
        std::time_t mtime;
    };
    struct CacheEntry
    {
        OpenHRP::BodyInfo_var ref;
        PortableServer::Servant_var<BodyInfoServant> servant;
        std::vector<FileStamp> files;
    };

    /// Reads and describes the model, with its textures' images when asked;
    /// prints the standard progress lines. Throws ModelLoaderException with a
    /// one-line description.
    hrp::BodyInfoData read(const std::string& url, bool asScene, bool withImages, std::vector<FileStamp>& files,
                           OpenHRP::TransformedShapeIndexSequence* sceneShapes);
    hrp::BodyInfoData readOnWorker(const std::string& url, bool asScene, bool withImages,
                                   std::vector<FileStamp>& files, OpenHRP::TransformedShapeIndexSequence* sceneShapes);
    OpenHRP::BodyInfo_ptr load(const std::string& url, const OpenHRP::ModelLoader::ModelLoadOption& option);
    /// Bounding boxes of the servant's data as loaded, in place of its shapes.
    void showBoxes(BodyInfoServant& servant, const OpenHRP::ModelLoader::ModelLoadOption& option);
    /// Keeps the number of objects handed out bounded: the oldest ones no
    /// cache entry holds are deactivated first.
    void remember(PortableServer::ServantBase* servant);

    std::function<void()> onShutdown_;
    LoadWorker worker_;                         // runs every load
    std::mutex cacheMutex_;
    std::map<std::string, CacheEntry> cache_;
    std::deque<PortableServer::ServantBase*> handedOut_;   // oldest first
};

#endif
