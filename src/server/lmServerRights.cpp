#include "lmServerRights.h"

#include <array>
#include <utility>

namespace {

// The one table every handler inherits: a command added later needs a line here only if it needs more than a
// validated login. "updateeventtrack" carrying "sync" is decided by the dispatcher, which knows the packet.
constexpr std::array<std::pair<std::string_view, TCommandRule>, 31> Rules{{
    {"getusers", {caAdmin, rfMsg}},
    {"updateuser", {caAdmin, rfErrorPacket}},
    {"deleteuser", {caAdmin, rfErrorPacket}},
    {"getroles", {caAdmin, rfMsg}},
    {"updateuserrole", {caAdmin, rfErrorPacket}},
    {"deleteuserrole", {caAdmin, rfErrorPacket}},
    {"getprojects", {caAdmin, rfMsg}},
    {"updateproject", {caAdmin, rfErrorPacket}},
    {"deleteproject", {caAdmin, rfErrorPacket}},
    {"groupdeleteprojects", {caAdmin, rfErrorPacket}},
    {"getsyncservers", {caAdmin, rfMsg}},
    {"updatesyncserver", {caAdmin, rfErrorPacket}},
    {"deletesyncserver", {caAdmin, rfErrorPacket}},
    {"updatesvrinfo", {caAdmin, rfNone}},
    {"deletedb", {caAdmin, rfNone}},
    {"deleteclip", {caDelete, rfNone}},
    {"deletesubclip", {caDelete, rfNone}},
    {"deleteclipbyrec", {caDelete, rfResult}},
    {"groupdelete", {caDelete, rfMsg}},
    {"groupdeletecancel", {caDelete, rfNone}},
    {"reqsyncid", {caSync, rfMsg}},
    {"changeid", {caSync, rfNone}},
    {"checksync", {caSync, rfMsg}},
    {"clipsync", {caSync, rfMsg}},
    {"manualsync", {caSync, rfNone}},
    {"updateeventtrack", {caCredentialed, rfErrorPacket}},
    {"deleteeventtrack", {caCredentialed, rfErrorPacket}},
    {"regenhash", {caCredentialed, rfNone}},
    {"getsyncstatus", {caCredentialed, rfMsg}},
    {"getincomingstatus", {caCredentialed, rfMsg}},
    {"login", {caValidated, rfNone}},
}};

}  // namespace

TCommandRule CommandRule(std::string_view Command) {
  for (const auto& [Name, Rule] : Rules) {
    if (Name == Command) return Rule;
  }
  return {};
}
