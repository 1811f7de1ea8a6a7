/*
 * Tests the fixtures that other tests build on: child processes with captured streams, a naming
 * service, temporary run folders and the cutting of sanitizer reports. The process tests run small
 * standard programs and check the raw wait status with the W* macros. The naming test uses nameclt
 * as an independent client before and after a restart.
 */
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

namespace ostra::test
{
namespace
{
TEST(ChildProcess, CapturesStreamsAndExitStatus)
{
  ChildProcess child({"sh", "-c", "echo out; echo err >&2; exit 3"});
  const int status = child.wait(10.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(child.output(), "out\n");
  EXPECT_EQ(child.errors(), "err\n");
}

TEST(ChildProcess, RunsInItsDirectoryWithExtraEnvironment)
{
  RunFolder folder;
  const std::string dir = folder.workDir("probe");
  ChildProcess child({"sh", "-c", "pwd; echo $OSTRA_PROBE"}, ChildOptions{dir, {"OSTRA_PROBE=seen"}});
  ASSERT_TRUE(WIFEXITED(child.wait(10.0)));
  // pwd may print the resolved path, for instance where /tmp is a link, so the expected path is
  // made canonical too.
  EXPECT_EQ(child.output(), std::filesystem::canonical(dir).string() + "\nseen\n");
}

TEST(ChildProcess, FeedsStandardInput)
{
  ChildOptions options;
  options.stdin_pipe = true;
  ChildProcess child({"cat"}, options);
  child.input("keys\n");
  // cat echoes the line while its input is still open, so this wait does not depend on the child
  // ending.
  EXPECT_TRUE(child.waitForOutput("keys", 10.0));
  // cat ends only at end of input; without this the wait below would run into its limit.
  child.closeInput();
  EXPECT_EQ(WEXITSTATUS(child.wait(10.0)), 0);
}

TEST(ChildProcess, TerminateReportsTheSignalAndEscalates)
{
  ChildProcess polite({"sleep", "30"});
  const int status = polite.terminate(SIGTERM, 5.0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // "ready" is printed after the trap is set, so waiting for it ensures that SIGTERM arrives when
  // the shell already ignores it.
  ChildProcess stubborn({"sh", "-c", "trap '' TERM; echo ready; sleep 30"});
  ASSERT_TRUE(stubborn.waitForOutput("ready", 10.0));
  // SIGTERM has no effect here, so after 0.3 s the child has to be ended by SIGKILL, which cannot
  // be ignored.
  const int killed = stubborn.terminate(SIGTERM, 0.3);
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

TEST(ChildProcess, WaitForOutputStopsWhenTheChildEnds)
{
  ChildProcess child({"true"});
  EXPECT_FALSE(child.waitForOutput("never", 30.0));
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ExecFailureIsStatus127)
{
  ChildProcess child({"/nonexistent/program"});
  // The failed exec shows up as the child's exit status and a message on its error stream, not as
  // an exception from the constructor.
  EXPECT_EQ(WEXITSTATUS(child.wait(10.0)), 127);
  EXPECT_NE(child.errors().find("exec failed"), std::string::npos);
}

TEST(NamingService, ListensOnLoopbackAndRestarts)
{
  NamingService names;
  EXPECT_EQ(names.address(), "127.0.0.1:" + std::to_string(names.port()));
  // Exit status 0 shows that a separate process can reach the service through the corbaloc.
  ChildProcess list({"nameclt", "-ORBInitRef", "NameService=" + names.corbaloc(), "list"});
  EXPECT_EQ(WEXITSTATUS(list.wait(20.0)), 0) << list.describe();

  names.stop();
  EXPECT_FALSE(names.running());
  EXPECT_FALSE(waitForListener(names.port(), 0.0));
  names.start();
  EXPECT_TRUE(names.running());
  ChildProcess again({"nameclt", "-ORBInitRef", "NameService=" + names.corbaloc(), "list"});
  EXPECT_EQ(WEXITSTATUS(again.wait(20.0)), 0) << again.describe();
}

TEST(RunFolder, ModelResolvesFromWorkDirs)
{
  // Declared outside the block so that the path can still be checked after the folder's destructor
  // has run.
  std::string root;
  {
    RunFolder folder;
    root = folder.root();
    const std::string dir = folder.workDir("arm", true);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/log"));
    // dir is <root>/run/arm, so two levels up lies <root>, where the model link sits.
    EXPECT_EQ(std::filesystem::canonical(dir + "/../../model"),
              std::filesystem::canonical(std::string(OSTRA_SOURCE_DIR) + "/model"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::exists(std::string(OSTRA_SOURCE_DIR) + "/model"));
}
TEST(Text, ASanitizerReportIsCutFromAChildsErrors)
{
  const std::string line = "ModelLoader: cannot bind ModelLoader: CORBA::TRANSIENT\n";
  const std::string report =
      "\n=================================================================\n"
      "==25309==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 64 byte(s)\n";
  // The blank line and the row of equal signs before the report go too, leaving just the child's
  // own line.
  EXPECT_EQ(withoutSanitizerReport(line + report), line);
  EXPECT_EQ(withoutSanitizerReport(line), line);
  // A plain "==" within a line does not start a report.
  EXPECT_EQ(withoutSanitizerReport("a == b\nno report\n"), "a == b\nno report\n");
  // The runtime error line stays; the cut starts at "==7==ERROR".
  EXPECT_EQ(withoutSanitizerReport("x.cpp:3:1: runtime error: overflow\n==7==ERROR: UndefinedBehaviorSanitizer\n"),
            "x.cpp:3:1: runtime error: overflow\n");
}
}  // namespace
}  // namespace ostra::test
