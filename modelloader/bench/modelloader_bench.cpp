// Time to get the robot model: read and described in process, built into a
// body in process, and loaded through the model loader service (naming
// lookup, file read in the service, transfer, body build).
#include <hrpModel/ModelLoaderUtil.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>

#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>

namespace {

const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";

void BM_ReadModelFile(benchmark::State& state)
{
    for (auto _ : state) {
        hrp::ModelDescription model;
        bool ok = hrp::readModelFile(kRobotModel, model, nullptr, state.range(0) != 0);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ReadModelFile)->Arg(0)->Arg(1)->ArgName("geometry");

void BM_LoadBodyFromVrmlFile(benchmark::State& state)
{
    for (auto _ : state) {
        hrp::BodyPtr body(new hrp::Body());
        bool ok = hrp::loadBodyFromVrmlFile(body, kRobotModel);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_LoadBodyFromVrmlFile);

void BM_LoadBodyFromModelLoader(benchmark::State& state)
{
    ostra::test::NamingService naming;
    ostra::test::ChildProcess loader(
        {ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming.address()});
    if (!loader.waitForOutput("ModelLoader ready\n", 20.0)) {
        state.SkipWithError(loader.describe().c_str());
        return;
    }
    int argc = 1;
    char name[] = "modelloader_bench";
    char* argv[] = {name, nullptr};
    static CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    CORBA::Object_var object = orb->string_to_object(naming.corbaloc().c_str());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(object.in());
    for (auto _ : state) {
        hrp::BodyPtr body(new hrp::Body());
        bool ok = hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_LoadBodyFromModelLoader)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
