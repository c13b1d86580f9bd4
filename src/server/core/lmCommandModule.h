// The server's commands come in modules, one per area (ingest, search, subclips, administration, ...). A
// module registers its handlers with the server when it is constructed (each with the rule of who may run it)
// and lives as long as the server object.
#pragma once

#include <functional>
#include <memory>
#include <vector>

class TVidarcServer;

// Base of every command module; the server owns the modules and destroys them after its connections are gone.
class ICommandModule {
 public:
  virtual ~ICommandModule() = default;
  // Called once the catalogue is open and the server listens: the place to start background work that
  // reads the catalogue.
  virtual void Start() {}
  // Called before the connections close: a module whose background work reaches connections or sends
  // notifications stops it here, because the packet server goes before the modules.
  virtual void Stop() {}
};

// Creates the modules of a server; the program supplies the list, so the core knows no module.
using TCommandModuleFactory =
    std::function<std::vector<std::unique_ptr<ICommandModule>>(TVidarcServer& Server)>;
