// Time to get a model, all in one run: the direct reader in process
// (description with geometry, and the body), and through the model loader
// service: getBodyInfo answered fresh (cache emptied first, untimed) and from
// the cache, and the whole client call that the components make, for the
// three largest models of the tests (the robot, the loader's probe, the
// reader's small arm). Each figure is the median of 20 repetitions.
//
// With MODELLOADER_BASELINE=<another ModelLoader binary> it also times that
// loader beside this one, fresh and cached, alternating the two call by
// call, and prints each median and the ratio this / baseline.
#include <hrpModel/ModelLoaderUtil.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
const std::vector<std::string> kModels = {kRobotModel, std::string(OSTRA_SOURCE_DIR) + "/modelloader/tests/data/probe.wrl",
                                          std::string(OSTRA_SOURCE_DIR) + "/hrp/vrml/tests/data/small_arm.wrl"};
const int kRepetitions = 20;

CORBA::ORB_ptr orb()
{
    static CORBA::ORB_var instance = [] {
        int argc = 1;
        char name[] = "modelloader_bench";
        char* argv[] = {name, nullptr};
        return CORBA::ORB_init(argc, argv);
    }();
    return instance.in();
}

// One naming service and one loader (this build's, or another binary).
struct Service
{
    ostra::test::NamingService naming;
    ostra::test::ChildProcess loader;
    CosNaming::NamingContext_var context;
    OpenHRP::ModelLoader_var modelLoader;

    explicit Service(const std::string& binary)
        : loader({binary, "-o", "corba.nameservers:" + naming.address()})
    {
        if (!loader.waitForOutput("ModelLoader ready\n", 20.0)) throw std::runtime_error(loader.describe());
        CORBA::Object_var object = orb()->string_to_object(naming.corbaloc().c_str());
        context = CosNaming::NamingContext::_narrow(object.in());
        modelLoader = hrp::getModelLoader(context);
    }

    static Service& instance()
    {
        static Service service(ostra::test::modelLoaderBinary());
        return service;
    }
};

void BM_DirectReadWithGeometry(benchmark::State& state)
{
    for (auto _ : state) {
        hrp::ModelDescription model;
        bool ok = hrp::readModelFile(kModels[state.range(0)], model, nullptr, true);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DirectReadWithGeometry)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

void BM_DirectBody(benchmark::State& state)
{
    for (auto _ : state) {
        hrp::BodyPtr body(new hrp::Body());
        bool ok = hrp::loadBodyFromVrmlFile(body, kRobotModel);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DirectBody)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

void BM_GetBodyInfoFresh(benchmark::State& state)
{
    Service& s = Service::instance();
    for (auto _ : state) {
        state.PauseTiming();
        s.modelLoader->clearData();
        state.ResumeTiming();
        OpenHRP::BodyInfo_var info = s.modelLoader->getBodyInfo(kModels[state.range(0)].c_str());
        benchmark::DoNotOptimize(info.in());
    }
}
BENCHMARK(BM_GetBodyInfoFresh)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

void BM_GetBodyInfoCached(benchmark::State& state)
{
    Service& s = Service::instance();
    OpenHRP::BodyInfo_var first = s.modelLoader->getBodyInfo(kModels[state.range(0)].c_str());
    for (auto _ : state) {
        OpenHRP::BodyInfo_var info = s.modelLoader->getBodyInfo(kModels[state.range(0)].c_str());
        benchmark::DoNotOptimize(info.in());
    }
}
BENCHMARK(BM_GetBodyInfoCached)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

// What ModelLoad does: resolve, check, getBodyInfo (cached), the attribute reads, the body.
void BM_LoadBodyFromModelLoaderCached(benchmark::State& state)
{
    Service& s = Service::instance();
    for (auto _ : state) {
        hrp::BodyPtr body(new hrp::Body());
        bool ok = hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), s.context);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_LoadBodyFromModelLoaderCached)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds of one getBodyInfo; fresh empties the cache first (untimed).
double timedGet(Service& s, const std::string& url, bool fresh)
{
    if (fresh) s.modelLoader->clearData();
    const auto start = std::chrono::steady_clock::now();
    OpenHRP::BodyInfo_var info = s.modelLoader->getBodyInfo(url.c_str());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// This loader beside the baseline, call by call.
void compareWithBaseline(const std::string& baseline)
{
    const int rounds = 200;
    Service& current = Service::instance();
    Service old(baseline);
    std::printf("%-70s %12s %12s %8s\n", "getBodyInfo, median of 200 alternated calls [us]", "baseline", "this", "ratio");
    for (const std::string& model : kModels)
        for (bool fresh : {true, false}) {
            std::vector<double> a, b;
            for (int i = 0; i < rounds; ++i) {
                a.push_back(timedGet(old, model, fresh));
                b.push_back(timedGet(current, model, fresh));
            }
            const double ma = median(a), mb = median(b);
            const std::string name = model.substr(model.rfind('/') + 1) + (fresh ? " fresh" : " cached");
            std::printf("%-70s %12.1f %12.1f %8.3f\n", name.c_str(), ma, mb, mb / ma);
        }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (const char* baseline = std::getenv("MODELLOADER_BASELINE")) compareWithBaseline(baseline);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
