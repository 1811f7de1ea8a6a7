// The exported URDF passes the URDF parser's own check, and MuJoCo's forward
// kinematics on the exported MJCF equals the model library's for every link.
#include "ModelExport.h"

#include <hrpModel/Body.h>
#include <hrpModel/Link.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>
#include <mujoco/mujoco.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace
{
const std::string kOstra = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
// A rotated joint frame, a slide joint without mass, an offset root.
const std::string kSmallArm = std::string(OSTRA_SOURCE_DIR) + "/hrp/vrml/tests/data/small_arm.wrl";

// ASSERT_TRUE needs a void function, so a failed read is recorded here and the test goes on with
// whatever the model holds.
hrp::ModelDescription readModel(const std::string& path)
{
  hrp::ModelDescription model;
  std::string error;
  EXPECT_TRUE(hrp::readModelFile(path, model, &error)) << error;
  return model;
}

// The process id keeps test processes running at the same time off each other's files. Within one
// process the parameterised runs reuse a name, one after the other.
std::string tempPath(const std::string& name)
{
  return ::testing::TempDir() + "/model_export_" + std::to_string(getpid()) + "_" + name;
}

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command)
{
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return {"cannot run " + command, -1};
  std::array<char, 4096> buffer;
  size_t n = 0;
  // Reading to the end before pclose() keeps a command with long output from blocking on a full
  // pipe.
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  // pclose() gives the wait status rather than the plain exit code; it is 0 only when the command
  // exited normally with 0.
  return {out, pclose(pipe)};
}

class ModelExportTest : public ::testing::TestWithParam<std::string>
{
};

// Needs the check_urdf program on the PATH; if the shell cannot find it, the status check fails
// and shows the shell's message.
TEST_P(ModelExportTest, UrdfPassesCheckUrdf)
{
  const hrp::ModelDescription model = readModel(GetParam());
  const std::string path = tempPath("model.urdf");
  {
    // The inner scope closes the file, so the whole text is on disk before check_urdf opens it.
    std::ofstream file(path);
    std::string error;
    ASSERT_TRUE(model_export::writeUrdf(model, model_export::defaultServos(model), file, &error)) << error;
  }
  const auto [out, status] = run("check_urdf " + path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Successfully Parsed XML"), std::string::npos) << out;
  EXPECT_NE(out.find("root Link: " + model.links[0].name), std::string::npos) << out;
  // Every link appears in the printed tree.
  for (const hrp::LinkDescription& link : model.links)
    EXPECT_NE(out.find(link.name), std::string::npos) << link.name << " missing in\n" << out;
  std::remove(path.c_str());
}

// Sets the same random joint positions in both libraries, runs forward kinematics in each and
// keeps the largest difference over all trials, links and matrix entries.
TEST_P(ModelExportTest, MujocoKinematicsEqualsTheModelLibrary)
{
  const hrp::ModelDescription model = readModel(GetParam());
  const std::string path = tempPath("model.xml");
  {
    std::ofstream file(path);
    std::string error;
    ASSERT_TRUE(model_export::writeMjcf(model, model_export::defaultServos(model), 0.001, file, &error)) << error;
  }
  char load_error[1000] = "";
  mjModel* m = mj_loadXML(path.c_str(), nullptr, load_error, sizeof load_error);
  ASSERT_NE(m, nullptr) << load_error;
  mjData* d = mj_makeData(m);
  // MuJoCo has parsed the file into m by now, so it can go before the checks below.
  std::remove(path.c_str());

  hrp::BodyPtr body(new hrp::Body);
  std::string error;
  ASSERT_TRUE(hrp::buildBody(*body, model, &error)) << error;
  ASSERT_EQ(m->nbody, body->numLinks() + 1);  // and MuJoCo's world body

  // The fixed seed repeats the same poses in every run, so a failure can be reproduced.
  std::mt19937 random(27);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  double worst_p = 0.0, worst_R = 0.0;
  for (int trial = 0; trial < 200; ++trial)
  {
    for (int id = 0; id < body->numJoints(); ++id)
    {
      hrp::Link* joint = body->joint(id);
      // Ids without a joint, or whose joint is outside the tree, have no position to set.
      if (joint == nullptr || !body->isJointInTree(id))
        continue;
      // Rotary joints range over +-3 rad, slides over +-0.3 m.
      joint->q = joint->jointType == hrp::Link::SLIDE_JOINT ? angle(random) / 10.0 : angle(random);
      const int j = mj_name2id(m, mjOBJ_JOINT, joint->name.c_str());
      ASSERT_GE(j, 0) << joint->name;
      // A joint's index is not its place in qpos, since a free joint takes seven entries there;
      // jnt_qposadr gives the place.
      d->qpos[m->jnt_qposadr[j]] = joint->q;
    }
    body->calcForwardKinematics();
    // This computes poses from qpos alone, without stepping the simulation, so joint limits and
    // contacts cannot move the links away from the chosen positions.
    mj_kinematics(m, d);
    for (int i = 0; i < body->numLinks(); ++i)
    {
      const hrp::Link* link = body->link(i);
      const int b = mj_name2id(m, mjOBJ_BODY, link->name.c_str());
      // Body 0 is the world and -1 means not found, so a link must have index 1 or more.
      ASSERT_GE(b, 1) << link->name;
      // attitude() is the orientation of the link's model-file frame, the frame the MJCF bodies
      // keep.
      const hrp::Matrix33 attitude = link->attitude();
      for (int r = 0; r < 3; ++r)
      {
        // xpos holds three numbers per body and xmat nine, row by row: body 2, row 1, column 2 is
        // xmat[18 + 3 + 2], entry 23.
        worst_p = std::max(worst_p, std::abs(d->xpos[3 * b + r] - link->p(r)));
        for (int c = 0; c < 3; ++c)
          worst_R = std::max(worst_R, std::abs(d->xmat[9 * b + 3 * r + c] - attitude(r, c)));
      }
    }
  }
  EXPECT_LE(worst_p, 1e-12) << "largest position difference [m]";
  EXPECT_LE(worst_R, 1e-12) << "largest attitude difference";
  mj_deleteData(d);
  mj_deleteModel(m);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelExportTest, ::testing::Values(kOstra, kSmallArm),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and underscores, so the path
                           // itself cannot serve as one.
                           return info.param == kOstra ? std::string("Ostra") : std::string("SmallArm");
                         });

TEST(ModelExport, DefaultServosHoldTheArmAgainstGravity)
{
  const hrp::ModelDescription model = readModel(kOstra);
  const std::vector<model_export::JointServo> servos = model_export::defaultServos(model);
  // Ids 0 to 8 give nine entries; stopping here on a mismatch protects the index 3 below. The
  // effort bound of 16.6 N m is half of what kEffortMargin gives for an 8.3 N m load, 33.2 N m.
  ASSERT_EQ(servos.size(), 9u);
  // The shoulder carries the whole arm: 0.85 kg m of mass moment at full
  // reach, 8.3 N m of gravity load.
  EXPECT_GT(servos[3].effort, 8.3 * 2);
  for (std::size_t id = 0; id < servos.size(); ++id)
  {
    SCOPED_TRACE("joint " + std::to_string(id));
    EXPECT_GT(servos[id].kp, 0.0);
    // Critically damped: kd^2 = 4 kp I.
    const double inertia = servos[id].kp / (model_export::kBandwidth * model_export::kBandwidth);
    EXPECT_NEAR(servos[id].kd * servos[id].kd, 4.0 * servos[id].kp * inertia, 1e-9 * servos[id].kd * servos[id].kd);
  }
}

TEST(ModelExport, AJointTypeWithoutCounterpartIsOneLine)
{
  hrp::ModelDescription model = readModel(kOstra);
  // The changed link must not be the root, because writeUrdf() skips the root before looking at
  // its joint type.
  model.links[3].jointType = "spherical";
  std::ostringstream out;
  std::string error;
  EXPECT_FALSE(model_export::writeMjcf(model, {}, 0.001, out, &error));
  EXPECT_EQ(error, "link " + model.links[3].name + ": joint type \"spherical\" has no MJCF counterpart here");
  // Both calls share error, so the second message must replace the first. The empty servo list
  // does not matter, as the joint type is checked before any servo is read.
  EXPECT_FALSE(model_export::writeUrdf(model, {}, out, &error));
  EXPECT_EQ(error, "link " + model.links[3].name + ": joint type \"spherical\" has no URDF counterpart");
}
}  // namespace
