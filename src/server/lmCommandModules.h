// The server program's command modules.
#pragma once

#include <memory>
#include <vector>

#include "lmCommandModule.h"

class TVidarcServer;

// Creates every command module of the server, in the order listed in lmCommandModules.cpp; each constructor
// registers its module's commands. Pass it to the TVidarcServer constructor.
std::vector<std::unique_ptr<ICommandModule>> CreateCommandModules(TVidarcServer& Server);
