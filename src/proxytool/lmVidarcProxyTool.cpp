// lmVidarcProxyTool: makes the missing web proxies of a storage folder, in a window or, with --storage, on
// the command line.
#include <QApplication>
#include <iostream>

#include "ProxyTool.h"
#include "lmProxyCommandLine.h"

int main(int argc, char** argv) {
  TProxyCommandLine Options;
  bool CommandLine = false;
  std::string Error;
  if (!ParseProxyCommandLine(argc, argv, Options, CommandLine, Error)) {
    std::cerr << Error;
    return 2;
  }
  // The command-line mode needs no display, so no application object is made for it.
  if (CommandLine) return RunProxyCommandLine(Options, std::cout, std::cerr);
  QApplication Application(argc, argv);
  TfrmProxyTool Form;
  Form.show();
  return Application.exec();
}
