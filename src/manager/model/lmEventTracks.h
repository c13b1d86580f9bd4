// Event tracks: named lists of timed director events that the server keeps and links to subclips, as the
// manager lists, edits and saves them, with the XML form in which a track and its actions travel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmBaseDirectorEvent.h"
#include "qnFastList.h"

class TXMLUnicode;

// One action of a track: an event and when it runs.
//
// Thread safety: none; it belongs to its track.
class TTrackAction {
 public:
  // Type detTriggerEvent makes a trigger, any other type a QuillonTalk message.
  explicit TTrackAction(int EventType);
  void Assign(const TTrackAction& Action);
  TDirectorEventType GetType() const { return FEvent->GetType(); }
  const std::string& Name() const { return FEvent->FName; }
  void SetName(const std::string& Value) { FEvent->FName = Value; }

  std::unique_ptr<TBaseDirectorEvent> FEvent;
  void* FNode = nullptr;  // the editor row showing it, not owned
  int32_t FTimingOffset = 0;  // frames
  TTimingReference FTimingReference = trFromBeginning;
};

// Thread safety: none; a track belongs to one thread at a time (the window keeps its own copies).
class TEventTrack {
 public:
  // A new track with a new GUID (36 upper-case characters, no braces).
  TEventTrack();
  // Copies name, description, GUID, clip count and ID, and the actions.
  void Assign(const TEventTrack& Track);

  TTrackAction& AddAction(int EventType);
  void DeleteAction(TTrackAction& Action);
  void Clear() { FActions.clear(); }
  int ActionCount() const { return static_cast<int>(FActions.size()); }
  TTrackAction& Action(int Index) { return *FActions.at(static_cast<size_t>(Index)); }

  // The "track" record's elements as children of the current element ("guid" only when not empty; the
  // actions Base64-encoded in "data").
  void SaveToXML(TXMLUnicode& Xml) const;
  // Reads a "track" record from the current element. Data that is not an actions document gives no actions.
  void LoadFromXML(TXMLUnicode& Xml);
  // The actions document: root "actions", one "trackaction" per action, with line breaks and without the
  // XML declaration.
  std::string SaveActionsToXML() const;
  // Replaces the actions by those of the document Text; nothing when its root is not "actions".
  void LoadActions(const std::string& Text);
  // What the last load could not read (a document that is not an actions document, elements skipped,
  // values out of range); empty when it read everything. The track keeps what was sound.
  const std::string& LoadProblem() const { return FLoadProblem; }

  std::vector<std::unique_ptr<TTrackAction>> FActions;
  std::string FDescription;
  int64_t FID = 0;
  std::string FGUID;
  std::string FName;
  void* FNode = nullptr;  // the row showing it, not owned
  int64_t FNumClips = 0;

 private:
  void AddLoadProblem(const std::string& Problem);

  std::string FLoadProblem;
};

// The tracks, in list order and by GUID (any letter case).
//
// Thread safety: none; the owner serialises access.
class TEventTracks {
 public:
  TEventTracks() = default;
  TEventTracks(const TEventTracks&) = delete;
  TEventTracks& operator=(const TEventTracks&) = delete;

  TEventTrack& Add(std::unique_ptr<TEventTrack> Track);
  void Delete(TEventTrack& Track);
  void Clear();
  TEventTrack* TrackByGUID(const std::string& GUID);
  int Count() const { return static_cast<int>(FItems.size()); }
  TEventTrack& operator[](int Index) { return *FItems.at(static_cast<size_t>(Index)); }
  // A deep copy of Tracks.
  void Assign(const TEventTracks& Tracks);

 private:
  std::vector<std::unique_ptr<TEventTrack>> FItems;
  TFastStringListT<TEventTrack*> FItemsByGUID;
};
