// Time to get the robot model, all in one run: the direct reader in process
// (description with geometry, and the body), and through the model loader
// service: getBodyInfo answered fresh (cache emptied first, untimed) and from
// the cache, and the whole client call that the components make. Each figure
// is the median of 20 repetitions.
#include <hrpModel/ModelLoaderUtil.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

namespace {

const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
const int kRepetitions = 20;

// One naming service and one loader for the whole run.
struct Service
{
    ostra::test::NamingService naming;
    ostra::test::ChildProcess loader{{ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming.address()}};
    CORBA::ORB_var orb;
    CosNaming::NamingContext_var context;
    OpenHRP::ModelLoader_var modelLoader;

    Service()
    {
        if (!loader.waitForOutput("ModelLoader ready\n", 20.0)) throw std::runtime_error(loader.describe());
        int argc = 1;
        char name[] = "modelloader_bench";
        char* argv[] = {name, nullptr};
        orb = CORBA::ORB_init(argc, argv);
        CORBA::Object_var object = orb->string_to_object(naming.corbaloc().c_str());
        context = CosNaming::NamingContext::_narrow(object.in());
        modelLoader = hrp::getModelLoader(context);
    }

    static Service& instance()
    {
        static Service service;
        return service;
    }
};

void BM_DirectReadWithGeometry(benchmark::State& state)
{
    for (auto _ : state) {
        hrp::ModelDescription model;
        bool ok = hrp::readModelFile(kRobotModel, model, nullptr, true);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DirectReadWithGeometry)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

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
        OpenHRP::BodyInfo_var info = s.modelLoader->getBodyInfo(kRobotModel.c_str());
        benchmark::DoNotOptimize(info.in());
    }
}
BENCHMARK(BM_GetBodyInfoFresh)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

void BM_GetBodyInfoCached(benchmark::State& state)
{
    Service& s = Service::instance();
    OpenHRP::BodyInfo_var first = s.modelLoader->getBodyInfo(kRobotModel.c_str());
    for (auto _ : state) {
        OpenHRP::BodyInfo_var info = s.modelLoader->getBodyInfo(kRobotModel.c_str());
        benchmark::DoNotOptimize(info.in());
    }
}
BENCHMARK(BM_GetBodyInfoCached)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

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

} // namespace

BENCHMARK_MAIN();
