/*
 * Adds the board number and message to the base event's copying and XML round trip; Assign copies
 * them only from another QuillonTalk event, and a missing "board" element loads as 0.
 */
#include "lmTessarinQuillonTalkEvent.h"

#include "qnXMLUnicode.h"

void TDirectorQuillontalkEvent::Assign(const TBaseDirectorEvent& Event) {
  TBaseDirectorEvent::Assign(Event);
  if (const auto* Message = dynamic_cast<const TDirectorQuillontalkEvent*>(&Event)) {
    FBoard = Message->FBoard;
    FMessage = Message->FMessage;
  }
}

void TDirectorQuillontalkEvent::SaveToXML(TXMLUnicode& Xml) const {
  Xml.WriteElement("board", FBoard);
  Xml.WriteElement("msg", FMessage);
  TBaseDirectorEvent::SaveToXML(Xml);
}

void TDirectorQuillontalkEvent::LoadFromXML(TXMLUnicode& Xml) {
  FBoard = Xml.TextByName("board").AsInteger(0);
  FMessage = Xml.TextByName("msg").AsWideString();
  TBaseDirectorEvent::LoadFromXML(Xml);
}
