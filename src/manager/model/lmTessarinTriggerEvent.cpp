/*
 * Adds the Tessarin name, scene, action, range, framebuffer and this-scene flag to the base
 * event's copying and XML round trip, each read back by the element name it was written under.
 */
#include "lmTessarinTriggerEvent.h"

#include "qnXMLUnicode.h"

void TDirectorTriggerEvent::Assign(const TBaseDirectorEvent& Event) {
  TBaseDirectorEvent::Assign(Event);
  // From an event of any other type only the base fields are copied.
  if (const auto* Trigger = dynamic_cast<const TDirectorTriggerEvent*>(&Event)) {
    FTessarinName = Trigger->FTessarinName;
    FSceneName = Trigger->FSceneName;
    FAction = Trigger->FAction;
    FRangeStart = Trigger->FRangeStart;
    FRangeEnd = Trigger->FRangeEnd;
    FFramebuffer = Trigger->FFramebuffer;
    FThisScene = Trigger->FThisScene;
  }
}

void TDirectorTriggerEvent::SaveToXML(TXMLUnicode& Xml) const {
  Xml.WriteElement("tessarinname", FTessarinName);
  Xml.WriteElement("scenename", FSceneName);
  Xml.WriteElement("action", static_cast<int32_t>(FAction));
  Xml.WriteElement("rangeend", FRangeEnd);
  Xml.WriteElement("rangestart", FRangeStart);
  Xml.WriteElement("fb", FFramebuffer);
  // The flag is written as the text "1" or "0", and only "1" reads back as true.
  Xml.WriteElement("this", std::string(FThisScene ? "1" : "0"));
  TBaseDirectorEvent::SaveToXML(Xml);
}

void TDirectorTriggerEvent::LoadFromXML(TXMLUnicode& Xml) {
  FTessarinName = Xml.TextByName("tessarinname").AsWideString();
  FSceneName = Xml.TextByName("scenename").AsWideString();
  // The cursor is on the event's own "action" element, so this is its child of that name.
  const int32_t Action = Xml.TextByName("action").AsInteger(0);
  // An action outside taPlay..taPlayReverse, such as 7 or -1, loads as taPlay.
  FAction = Action >= taPlay && Action <= taPlayReverse ? static_cast<TTriggerAction>(Action) : taPlay;
  FRangeEnd = Xml.TextByName("rangeend").AsInteger(0);
  FRangeStart = Xml.TextByName("rangestart").AsInteger(0);
  FFramebuffer = Xml.TextByName("fb").AsInteger(0);
  FThisScene = Xml.TextByName("this").AsWideString() == "1";
  TBaseDirectorEvent::LoadFromXML(Xml);
}
