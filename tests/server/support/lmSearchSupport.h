// Catalogue rows for search and subclip tests, written straight into the catalogue of the in-process server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qnXMLClientServer.h"

// One clip as the tests describe it; unset values take plain defaults.
struct TTestClip {
  std::string Name;                           // primary subclip name (FILENAME too)
  std::string RecallID;                       // empty: NULL
  std::string Project;                        // empty: project 0
  std::string Added = "2024-01-10 12:00:00";  // SUBCLIPS.SADDED and CLIPS.ADDED
  float DurSecs = 10;
  int AudioCh = 2;
  bool Deleted = false;
};

struct TTestClipIDs {
  int64_t ID = 0;
  std::string GUID;
  int64_t SubclipID = 0;
};

// Inserts the CLIPS row and its primary subclip.
TTestClipIDs AddTestClip(const TTestClip& Clip);
// Inserts a secondary subclip of the clip; returns its GUID. SubclipID receives its ID when given.
std::string AddTestSubclip(const TTestClipIDs& Clip, const std::string& Name,
                           const std::string& RecallID = {}, float DurSecs = 5,
                           const std::string& Added = "2024-01-10 12:00:00", int64_t* SubclipID = nullptr);
// The first column of the first row of Sql ("" when there is none).
std::string QueryValue(const std::string& Sql, const std::vector<std::string>& Params = {});
void ExecSql(const std::string& Sql, const std::vector<std::string>& Params = {});

// A "searchclips" request on page StartIndex of MaxResults rows.
std::unique_ptr<TXMLPacket> SearchRequest(int MaxResults, int StartIndex = 0);
