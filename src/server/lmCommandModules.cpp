#include "lmCommandModules.h"

#include "lmAdmin.h"
#include "lmEventTracks.h"
#include "lmGroupActions.h"
#include "lmIngest.h"
#include "lmReplication.h"
#include "lmSearch.h"
#include "lmSubclips.h"
#include "lmVidarcServer.h"

// One line per module; each constructor registers the module's commands with Server.
std::vector<std::unique_ptr<ICommandModule>> CreateCommandModules(TVidarcServer& Server) {
  std::vector<std::unique_ptr<ICommandModule>> Modules;
  Modules.push_back(std::make_unique<TAdminCommands>(Server));
  Modules.push_back(std::make_unique<TEventTrackCommands>(Server));
  Modules.push_back(std::make_unique<TIngestCommands>(Server));
  Modules.push_back(std::make_unique<TSearchCommands>(Server));
  Modules.push_back(std::make_unique<TSubclipCommands>(Server));
  Modules.push_back(std::make_unique<TGroupCommands>(Server));
  Modules.push_back(std::make_unique<TReplicationCommands>(Server));
  return Modules;
}
