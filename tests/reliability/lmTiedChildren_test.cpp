// A test program that dies (a crash, an abort, a kill) takes the server programs it started with it, so that
// a failed run leaves nothing listening or writing on a shared machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmServerProcess.h"
#include "lmvTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that only waits for whoever inherited it to reap it.
bool Ended(pid_t Pid) {
  if (::kill(Pid, 0) != 0) return errno == ESRCH;
  const std::string Stat = ReadWholeFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t Close = Stat.rfind(')');
  return Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] == 'Z';
}

// In the helper process: starts a server, says where it is, and waits to be killed.
[[noreturn]] void RunHelper(const std::string& ReportFile) {
  auto* Server = new TServerProcess;  // never destroyed: the helper dies with it running
  if (!Server->Start()) {
    std::fprintf(stderr, "helper: %s\n", Server->LastError().c_str());
    std::_Exit(3);
  }
  WriteWholeFile(ReportFile + ".tmp", std::to_string(Server->Pid()) + "\n" + Server->DataFolder() + "\n");
  std::filesystem::rename(ReportFile + ".tmp", ReportFile);
  for (;;) ::pause();
}

TEST(TiedChildrenTest, AServerEndsWithTheTestProgramThatStartedIt) {
  if (const char* Report = std::getenv("LMV_TIED_HELPER")) RunHelper(Report);

  TTempDir Dir;
  const std::string Report = Dir.File("report");
  std::vector<std::string> Env;
  for (char** Entry = environ; *Entry != nullptr; ++Entry) Env.emplace_back(*Entry);
  Env.push_back("LMV_TIED_HELPER=" + Report);
  std::string Error;
  const pid_t Helper = SpawnTiedChild(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TiedChildrenTest.*"}, &Env,
      Dir.File("helper.out"), Error);
  ASSERT_NE(Helper, 0) << Error;

  const auto Deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(Report) && std::chrono::steady_clock::now() < Deadline) {
    if (::waitpid(Helper, nullptr, WNOHANG) == Helper) FAIL() << ReadWholeFile(Dir.File("helper.out"));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(Report)) << ReadWholeFile(Dir.File("helper.out"));
  std::istringstream Lines(ReadWholeFile(Report));
  pid_t Server = 0;
  std::string DataFolder;
  Lines >> Server >> DataFolder;
  ASSERT_GT(Server, 0);
  EXPECT_FALSE(Ended(Server));

  ::kill(Helper, SIGKILL);  // as a crash would end it: no destructor runs
  ASSERT_EQ(::waitpid(Helper, nullptr, 0), Helper);
  bool ServerEnded = false;
  for (int I = 0; I < 100 && !ServerEnded; ++I) {
    ServerEnded = Ended(Server);
    if (!ServerEnded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ServerEnded) << "server " << Server << " outlived the test program that started it";
  if (!ServerEnded) ::kill(Server, SIGKILL);
  // The helper's folder (the server's data folder's parent) was left behind by the kill.
  std::error_code Ignored;
  std::filesystem::remove_all(std::filesystem::path(DataFolder).parent_path().parent_path(), Ignored);
}

}  // namespace
