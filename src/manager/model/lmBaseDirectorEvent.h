// The actions of an event track as playout software runs them, as the manager edits and stores them: the
// common part of every director event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TXMLUnicode;

enum TDirectorEventType {
  detDirectorEvent,
  detScriptEvent,
  detTriggerEvent,
  detQuillontalkEvent,
  detInvalidEvent
};
enum TTimingReference { trFromBeginning, trFromEnd, trFromMiddle };
enum TPlayDirection { pdForward, pdBackward };
// A set of TPlayDirection: bit 0 forward, bit 1 backward.
using TExecuteDirections = uint8_t;
constexpr TExecuteDirections BothDirections = 3;

// Thread safety: none; an event belongs to the track that holds it, and a track to one thread at a time.
class TBaseDirectorEvent {
 public:
  virtual ~TBaseDirectorEvent() = default;

  // Copies name and directions (derived classes copy their own fields too when the types match).
  virtual void Assign(const TBaseDirectorEvent& Event);
  virtual TDirectorEventType GetType() const = 0;
  TDirectorEventType EventType() const { return GetType(); }
  // Writes the event's fields as children of the current element.
  virtual void SaveToXML(TXMLUnicode& Xml) const;
  // Reads them from the children of the current element; missing fields read as 0, empty or false.
  virtual void LoadFromXML(TXMLUnicode& Xml);

  std::string FName;
  TExecuteDirections FExecuteDirections = BothDirections;
  void* FEditor = nullptr;  // the property dialog open for this event, not owned
};

// A new event of Type with its defaults: a trigger for detTriggerEvent, a QuillonTalk message otherwise.
std::unique_ptr<TBaseDirectorEvent> CreateDirectorEvent(int Type);
