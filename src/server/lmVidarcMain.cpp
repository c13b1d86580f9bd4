// The server program: reads its command line, opens its log, runs the server object until it is told to stop.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MainUnit.h"
#include "lmCommandModules.h"
#include "lmFirebird.h"
#include "lmMonitorAgent.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnLogServer.h"
#include "qnTools.h"
#include "qnVersionInfo.h"

namespace {

// Waits for SIGINT or SIGTERM: the quit request of a foreground run and systemd's stop alike.
void WaitForStopSignal(const sigset_t& Signals) {
  int Signal = 0;
  while (sigwait(&Signals, &Signal) != 0) {
  }
}

int RunServiceCommand(const TServerCommandLine& Line) {
  std::string Error;
  const bool Ok = Line.Install ? InstallService(ModuleFolder() + ModuleFileName(), Line.DataFolder, Error)
                               : UninstallService(Error);
  if (!Line.Silent) {
    if (Ok) {
      std::printf("%s %s\n", ServiceUnitFileName().c_str(), Line.Install ? "written" : "removed");
    } else {
      std::fprintf(stderr, "%s\n", Error.c_str());
    }
  }
  return Ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const TServerCommandLine Line = ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (Line.Install || Line.Uninstall) return RunServiceCommand(Line);

  // Every thread started from here on inherits the blocked signals, so only the wait below receives them.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string Version = VersionText("v");
  OpenLog(ServerLogFolder(CommonAppDataFolder() + ExeFolderName() + "logs/"), ModuleFileName(), Version, true,
          0, 31, lrDaily);
  // Copies of the log's messages go to the syslog server the machine's settings name, if any.
  InstallSysLogForwarding();
  LogMsg("");
  LogMsg("Lumora Vidarc " + Version);
  int ExitCode = 0;
  {
    // Outlives the server object, so that the monitor service hears how the shutdown went.
    TMonitorAgent Agent;
    SetMonitorAgent(&Agent);
    Agent.Init("Lumora Vidarc");
    LogMsg(Line.NoService ? "Starting application..." : "Starting service...");
    {
      TVidarcServer Server({Line.DataFolder, Line.DatabaseName}, CreateCommandModules);
      const bool Started = Server.Init(Line.ServerPort);
      // A plain program keeps running without a port until it is told to quit (and counts as running); a
      // service that cannot start reports the failure to systemd by its exit code.
      if (Started || Line.NoService) {
        Agent.ReportAppStatus(lasRunning);
        // Only now do clients get answers: systemd starts what depends on the server from here on.
        NotifyServiceManager(Started ? "READY=1\nSTATUS=Serving"
                                     : "READY=1\nSTATUS=Not listening (see the log)");
        WaitForStopSignal(Signals);
        NotifyServiceManager("STOPPING=1\nSTATUS=Shutting down");
        Agent.ReportAppStatus(lasTerminating);
      } else {
        ExitCode = 1;
      }
      LogMsg("Shutting down...");
    }
    // The server object has let go of every attachment; the engine's own threads end here, while the log
    // and the monitor agent still hear about a failure.
    if (!TFbEngine::Shutdown()) LogMsg("Database engine shutdown: Failed", ilError);
  }
  CloseLog();
  return ExitCode;
}
