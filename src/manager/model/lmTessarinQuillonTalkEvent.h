// A remote-control message in the QuillonTalk protocol, sent to a GPI board.
#pragma once

#include "lmBaseDirectorEvent.h"

class TDirectorQuillontalkEvent : public TBaseDirectorEvent {
 public:
  TDirectorQuillontalkEvent() { FName = "Quillontalk"; }
  void Assign(const TBaseDirectorEvent& Event) override;
  TDirectorEventType GetType() const override { return detQuillontalkEvent; }
  void SaveToXML(TXMLUnicode& Xml) const override;
  void LoadFromXML(TXMLUnicode& Xml) override;

  int32_t FBoard = 0;  // GPI board number from 0
  std::string FMessage;
};
