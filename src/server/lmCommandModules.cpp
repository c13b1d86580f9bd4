#include "lmCommandModules.h"

#include "lmAdmin.h"
#include "lmEventTracks.h"
#include "lmGroupActions.h"
#include "lmHttpInterface.h"
#include "lmIngest.h"
#include "lmReplication.h"
#include "lmSearch.h"
#include "lmSubclips.h"
#include "lmVidarcServer.h"

// One line per module; each constructor registers the module's commands with Server. Modules start in this
// order and stop in the reverse one.
std::vector<std::unique_ptr<ICommandModule>> CreateCommandModules(TVidarcServer& Server) {
  std::vector<std::unique_ptr<ICommandModule>> Modules;
  auto Admin = std::make_unique<TAdminCommands>(Server);
  TAdminCommands* Settings = Admin.get();
  Modules.push_back(std::move(Admin));
  Modules.push_back(std::make_unique<TEventTrackCommands>(Server));
  Modules.push_back(std::make_unique<TIngestCommands>(Server));
  Modules.push_back(std::make_unique<TSearchCommands>(Server));
  Modules.push_back(std::make_unique<TSubclipCommands>(Server));
  Modules.push_back(std::make_unique<TReplicationCommands>(Server));
  Modules.push_back(std::make_unique<TGroupCommands>(Server));
  // Last, so that it is stopped first: requests in flight end before what they use goes.
  Modules.push_back(std::make_unique<THttpInterface>(Server, Settings));
  return Modules;
}
