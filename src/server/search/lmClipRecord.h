// The clip record: the "clip" element every clip-bearing reply carries, and the select list it is read from.
#pragma once

#include <cstdint>
#include <string>

#include "lmDBConnection.h"

class TXMLUnicode;

// Writes one "clip" element for the current row of Q: the clip record of a CLIPS row joined with one SUBCLIPS
// row, its codec, source and project. Q must carry the columns of ClipRecordColumns(). SearchSubCount >= 0 is
// written as "searchsclipcount", otherwise SCLIPCOUNT - 1 (not below 0) is. The "eventtracks" element is
// written when Q has a TRACKLIST column that is not empty. The element is left open (cursor on it) so that
// callers can add "hasproxy"; close it with Xml.CloseElement().
void WriteClipRecord(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount);
// The attributes and children of the record, written onto Xml's current element (the root of a replication
// packet carries the record itself).
void WriteClipRecordFields(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount);
// The select list of the clip record (CLIPS joined with SUBCLIPS, CODECS, SOURCES, PROJECTS), each column
// under a name of its own.
const std::string& ClipRecordColumns();
// The select-list term giving the comma-separated event-track GUIDs of the subclip SUBCLIPS.GUID.
const std::string& TrackListColumn();
