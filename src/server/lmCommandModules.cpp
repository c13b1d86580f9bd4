#include "lmCommandModule.h"

#include "lmVidarcServer.h"

// One line per module; each constructor registers the module's commands with Server.
std::vector<std::unique_ptr<ICommandModule>> CreateCommandModules(TVidarcServer& Server) {
  std::vector<std::unique_ptr<ICommandModule>> Modules;
  return Modules;
}
