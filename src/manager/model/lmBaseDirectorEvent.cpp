/*
 * Implements the copy and XML save and load of the name and direction set that every director
 * event shares, and the factory that picks the concrete event class from a type number.
 */
#include "lmBaseDirectorEvent.h"

#include "lmTessarinQuillonTalkEvent.h"
#include "lmTessarinTriggerEvent.h"
#include "qnXMLUnicode.h"

void TBaseDirectorEvent::Assign(const TBaseDirectorEvent& Event) {
  FName = Event.FName;
  FExecuteDirections = Event.FExecuteDirections;
}

void TBaseDirectorEvent::SaveToXML(TXMLUnicode& Xml) const {
  Xml.WriteElement("name", FName);
  Xml.WriteElement("execdir", static_cast<int32_t>(FExecuteDirections));
}

void TBaseDirectorEvent::LoadFromXML(TXMLUnicode& Xml) {
  FName = Xml.TextByName("name").AsWideString();
  // The mask keeps only the two direction bits, so a stored 7 loads as 3 (both directions); a
  // missing element reads as 0, which means neither direction.
  FExecuteDirections = static_cast<TExecuteDirections>(Xml.TextByName("execdir").AsInteger(0) & BothDirections);
}

std::unique_ptr<TBaseDirectorEvent> CreateDirectorEvent(int Type) {
  if (Type == detTriggerEvent) return std::make_unique<TDirectorTriggerEvent>();
  return std::make_unique<TDirectorQuillontalkEvent>();
}
