// lmMonitorService: listens for the monitor agents of this machine's programs and prints what they report;
// "lmMonitorService --status" asks a running service for the table of programs it knows.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lmMonitorService.h"
#include "qnSocketServer.h"
#include "qnVersionInfo.h"

namespace {

struct TOptions {
  bool Status = false;
  bool Help = false;
  // Port 0 is accepted and means any free port.
  int Port = -1;  // -1: from the settings
  std::string Error;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--status") {
      Options.Status = true;
    } else if (Arg == "--help" || Arg == "-h") {
      Options.Help = true;
    } else if (Arg == "--port" && I + 1 < argc) {
      const std::string Text = argv[++I];
      int Port = 0;
      const auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
      if (Ec != std::errc() || End != Text.data() + Text.size() || Port < 0 || Port > 65535) {
        Options.Error = "not a port: " + Text;
      } else {
        Options.Port = Port;
      }
    } else {
      Options.Error = "unknown argument: " + Arg;
    }
  }
  return Options;
}

std::string Clock() {
  std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Text[16];
  std::strftime(Text, sizeof(Text), "%H:%M:%S", &Local);
  return Text;
}

// OnEvent runs on the connections' threads, so Print serializes the lines so they do not
// interleave.
std::mutex OutputLock;

void Print(const std::string& Line) {
  std::lock_guard<std::mutex> Guard(OutputLock);
  std::printf("%s %s\n", Clock().c_str(), Line.c_str());
  std::fflush(stdout);
}

void PrintEvent(const TMonitorEvent& Event) {
  switch (Event.Kind) {
    case TMonitorEvent::mekLogin:
      Print(Event.Application + " logged in");
      break;
    case TMonitorEvent::mekLoginRefused:
      // A refused login can come before the connection has named itself, so the application may
      // still be empty.
      Print("login refused for " + (Event.Application.empty() ? std::string("an agent") : Event.Application) +
            " (monitor key differs)");
      break;
    case TMonitorEvent::mekDisconnect:
      Print(Event.Application + " disconnected");
      break;
    case TMonitorEvent::mekAlert:
      Print(Event.Application + " alert " + Event.Key);
      break;
    case TMonitorEvent::mekRemoval:
      Print(Event.Application + " " + Event.Key + " removed");
      break;
    case TMonitorEvent::mekStatus:
      // The heartbeat changes every few seconds by design; the table shows when it was last seen.
      if (Event.Key == "lmAppHeartbeat") break;
      if (Event.Key == "lmAppStatus") {
        Print(Event.Application + " lmAppStatus = " + Event.Value + " (" + AppStatusText(Event.Value) + ")");
      } else {
        Print(Event.Application + " " + Event.Key + " = " + Event.Value);
      }
      break;
  }
}

std::string Pad(const std::string& Text, size_t Width) {
  // Text at or above the width still gets one space, so the columns never run together.
  return Text.size() >= Width ? Text + " " : Text + std::string(Width - Text.size(), ' ');
}

int ShowStatus(uint16_t Port) {
  std::vector<TMonitoredProgram> Programs;
  std::string Error;
  if (!QueryMonitorService(Port, Programs, Error)) {
    std::fprintf(stderr, "lmMonitorService: %s\n", Error.c_str());
    return 1;
  }
  const char* Headings[] = {"PROGRAM", "NAME", "VERSION", "STATE", "CONNECTED", "LAST SEEN"};
  std::vector<std::vector<std::string>> Rows;
  Rows.emplace_back(std::begin(Headings), std::end(Headings));
  // LAST SEEN is the difference in whole seconds, rounded down: 12500 ms gives "12 s ago".
  const int64_t Now = SocketTickMs();
  for (const TMonitoredProgram& P : Programs) {
    Rows.push_back({P.Application, P.Status("lmAppName"), P.Status("lmAppVersion"),
                    AppStatusText(P.Status("lmAppStatus")), P.Connected ? "yes" : "no",
                    std::to_string((Now - P.LastSeenMs) / 1000) + " s ago"});
  }
  std::vector<size_t> Widths(Rows[0].size(), 0);
  for (const auto& Row : Rows)
    for (size_t C = 0; C < Row.size(); ++C) Widths[C] = std::max(Widths[C], Row[C].size() + 2);
  for (const auto& Row : Rows) {
    std::string Line;
    // The last column is not padded, so the lines carry no trailing blanks.
    for (size_t C = 0; C < Row.size(); ++C) Line += C + 1 < Row.size() ? Pad(Row[C], Widths[C]) : Row[C];
    std::printf("%s\n", Line.c_str());
  }
  if (Programs.empty()) std::printf("(no program has reported yet)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  if (!Options.Error.empty() || Options.Help) {
    // The error text, if any, comes first and is followed by a newline before the usage; help
    // exits 0 and a bad argument exits 2.
    std::fprintf(Options.Help ? stdout : stderr,
                 "%s%susage: lmMonitorService [--port N] [--status]\n"
                 "  without --status: run the monitor service on 127.0.0.1 (port 0: any free port)\n"
                 "  --status: print the programs a running service knows\n"
                 "  the port defaults to ServerPort of [Quillon\\lmMonitor] in the machine's settings, else %u\n",
                 Options.Error.c_str(), Options.Error.empty() ? "" : "\n", unsigned{DefaultMonitorPort});
    return Options.Help ? 0 : 2;
  }
  const uint16_t Port =
      Options.Port >= 0 ? static_cast<uint16_t>(Options.Port) : MonitorServicePort(std::vector<std::string>());
  if (Options.Status) return ShowStatus(Port);

  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  // Blocked before the service starts its threads, which inherit the mask, so SIGINT and SIGTERM
  // are delivered only through sigwait below.
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  // A write to an agent that has already closed its connection would otherwise kill the process
  // with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  TMonitorService Service(VersionText(""));
  Service.OnEvent = PrintEvent;
  if (!Service.Start(Port)) {
    std::fprintf(stderr, "lmMonitorService: cannot listen on 127.0.0.1:%u: %s\n", unsigned{Port},
                 Service.LastError().c_str());
    return 1;
  }
  Print("lmMonitorService " + VersionText("v") + " listening on 127.0.0.1:" + std::to_string(Service.Port()));
  int Signal = 0;
  // sigwait is called again on any failure, so only an actual SIGINT or SIGTERM leads to Stop.
  while (sigwait(&Signals, &Signal) != 0) {
  }
  Service.Stop();
  Print("lmMonitorService stopped");
  return 0;
}
