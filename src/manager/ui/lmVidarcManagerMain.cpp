// The administration program: the monitor agent reports it as "Lumora Vidarc Manager" while the main window
// runs.
#include <QApplication>

#include "MainUnit.h"
#include "lmMonitorAgent.h"
#include "qnTools.h"

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  Application.setApplicationName("lmVidarcManager");
  Application.setOrganizationName("quillon");
  Application.setWindowIcon(QIcon::fromTheme("lmvidarc-manager"));
  TMonitorAgent Agent(ProgramArguments());
  SetMonitorAgent(&Agent);
  Agent.Init("Lumora Vidarc Manager");
  int Result = 0;
  {
    TfrmMain Window;
    Window.show();
    Agent.ReportAppStatus(lasRunning);
    Result = QApplication::exec();
  }
  Agent.ReportAppStatus(lasTerminating);
  SetMonitorAgent(nullptr);
  return Result;
}
