// A scene trigger: play, pause, stop or play a range of a Tessarin sequence.
#pragma once

#include "lmBaseDirectorEvent.h"

enum TTriggerAction { taPlay, taPause, taStop, taPlayRange, taPlayReverse };

class TDirectorTriggerEvent : public TBaseDirectorEvent {
 public:
  // -1 any framebuffer, -2 the current one, 0..99 framebuffers 1..100.
  static constexpr int32_t AnyFramebuffer = -1;
  static constexpr int32_t CurrentFramebuffer = -2;

  TDirectorTriggerEvent() { FName = "Trigger"; }
  void Assign(const TBaseDirectorEvent& Event) override;
  TDirectorEventType GetType() const override { return detTriggerEvent; }
  void SaveToXML(TXMLUnicode& Xml) const override;
  void LoadFromXML(TXMLUnicode& Xml) override;

  std::string FTessarinName;
  std::string FSceneName;
  TTriggerAction FAction = taPlay;
  int32_t FRangeStart = 0;
  int32_t FRangeEnd = 30;
  int32_t FFramebuffer = CurrentFramebuffer;
  bool FThisScene = false;
};
