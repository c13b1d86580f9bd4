// Who may run each command on this server, and how a refused command is answered. Every handler is registered
// with its rule, so no command can be added without deciding who may run it.
#pragma once

#include <cstdint>

class TXMLPacket;

// The rights mask of a login: administration 1, delete 2, trim 4, sync 8.
enum TRightsBit : uint32_t { rbAdmin = 1, rbDelete = 2, rbTrim = 4, rbSync = 8 };

enum TCommandAccess {
  caValidated,     // any validated login: incoder and browser stations rely on it
  caCredentialed,  // a login with an account: manager, sync or api
  caAdmin,         // the administration right
  caDelete,        // the delete right (or administration)
  caSync,          // the sync right (or administration)
};

// How a refused command is answered, matching what its sender waits for.
enum TRefusalForm {
  rfNone,         // the command has no answer: the refusal is only logged
  rfErrorPacket,  // a packet with an empty type and the message as subtype (the manager's synchronous
                  // commands)
  rfMsg,          // a failed "msg" carrying the message
  rfResult,       // a "result" with subtype "0"
};

struct TCommandRule {
  TCommandAccess Access = caValidated;
  TRefusalForm Refusal = rfNone;
  // For a command whose packet can ask for more than Access (a change made on behalf of a peer): the access
  // that packet needs. Null when Access holds for every packet.
  TCommandAccess (*PacketAccess)(TXMLPacket& Packet) = nullptr;

  TCommandAccess AccessFor(TXMLPacket& Packet) const { return PacketAccess ? PacketAccess(Packet) : Access; }
};

// Any validated login, refusals unanswered: the rule of the station commands.
inline constexpr TCommandRule AnyLogin{caValidated, rfNone};
