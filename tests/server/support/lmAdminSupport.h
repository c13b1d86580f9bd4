// Helpers for end-to-end tests of the administration and event-track commands: a logged-in manager, the
// administration program's way of reading a command's answer, and direct access to the catalogue of the
// in-process server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lmFirebird.h"
#include "lmServerTestSupport.h"

// A connection logged in as Type ("manager" unless said) with Login and Password; null when the login failed.
std::unique_ptr<TTestClient> ConnectAs(uint16_t Port, const std::string& Login = "Admin",
                                       const std::string& Password = "tulip",
                                       const std::string& Type = "manager", int Roles = -1);

// A request packet with text elements in the given order.
std::unique_ptr<TXMLPacket> MakePacket(const std::string& Type,
                                       const std::vector<std::pair<std::string, std::string>>& Elements = {},
                                       const std::string& SubType = {});

// How the administration program reads the answer to a command: a "success" gives its "result" (0 when
// missing); any other answer is a failure whose text is the answer's subtype; no answer is a failure too.
struct TCommandResult {
  int64_t Result = -1;
  std::string Failure;    // empty on success
  std::string ReplyType;  // "(none)" when nothing came
};
TCommandResult SendAndParseResult(TTestClient& Client, std::unique_ptr<TXMLPacket> Packet,
                                  int TimeoutMs = 5000);

// Runs a statement on the catalogue of the in-process server.
void CatalogueExec(const std::string& Statement, const TSqlParams& Params = {});
// The first column of the first row as text ("" when there is no row).
std::string CatalogueValue(const std::string& Statement, const TSqlParams& Params = {});
// The first column of the first row as a number (0 when there is no row).
int64_t CatalogueNumber(const std::string& Statement, const TSqlParams& Params = {});

// Inserts a clip row with the columns the catalogue requires; returns its ID.
int64_t InsertClip(const std::string& GUID, int64_t ProjectID, bool Deleted = false);
// Inserts a subclip of the clip; returns its ID.
int64_t InsertSubClip(int64_t ClipID, const std::string& ClipGUID, const std::string& GUID,
                      bool Deleted = false);

// A new GUID in the catalogue's form (36 characters, no braces).
std::string NewCatalogueGUID();
