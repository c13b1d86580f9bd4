// The columns of the manager's clip list: their headers, the sort field a header click sends, and the text a
// clip or subclip shows in each of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TClipItem;

enum TClipColumn : int {
  ccNumber,
  ccName,
  ccInPoint,
  ccOutPoint,
  ccLength,
  ccFormat,
  ccThumbnail,
  ccFlags,
  ccAudioCh,
  ccBitDepth,
  ccRecallID,
  ccProject,
  ccAdded,
  ccExpires,
  ccCodec,
  ccFileExt,
  ccSource,
  ccFileSize,
  ccUniqueID,
  ccAlpha,
  ccFirstFrameTC,
  ccEventTracks,
  ccVolume,
  ccHasProxy,
  ccHash,
  ClipColumnCount
};

const char* ClipColumnHeader(int Column);
// The server's sort field for a header click; "" for a column that does not sort.
const char* ClipColumnSortField(int Column);
// The column a sort field came from; -1 for none.
int ClipColumnOfSortField(const std::string& Field);

// A byte count divided by 1024 while it stays at least 1024, "%.4g", then " B", " KB", " MB", " GB" or " TB".
std::string ReadableSize(double Size);
// "+" for a gain of at least 1, then 20 log10(gain) with two decimals, then "db".
std::string VolumeText(float Gain);

// Names of event tracks by GUID; "" when the GUID is unknown.
using TTrackNameLookup = std::function<std::string(const std::string& GUID)>;

// The text of Clip in Column (the number column and the picture columns excepted). RowText is the "#" text.
std::string ClipColumnText(const TClipItem& Clip, int Column, const TTrackNameLookup& TrackName);
