#include "lmEventTracks.h"

#include <algorithm>

#include "qnTools.h"
#include "qnXMLUnicode.h"

TTrackAction::TTrackAction(int EventType) : FEvent(CreateDirectorEvent(EventType)) {}

void TTrackAction::Assign(const TTrackAction& Action) {
  FTimingOffset = Action.FTimingOffset;
  FTimingReference = Action.FTimingReference;
  FEvent->Assign(*Action.FEvent);
}

TEventTrack::TEventTrack() {
  const std::string Braced = NewGUIDString();
  FGUID = Braced.substr(1, Braced.size() - 2);
}

void TEventTrack::Assign(const TEventTrack& Track) {
  FName = Track.FName;
  FDescription = Track.FDescription;
  FGUID = Track.FGUID;
  FNumClips = Track.FNumClips;
  FID = Track.FID;
  FActions.clear();
  for (const auto& Source : Track.FActions) AddAction(Source->GetType()).Assign(*Source);
}

TTrackAction& TEventTrack::AddAction(int EventType) {
  FActions.push_back(std::make_unique<TTrackAction>(EventType));
  return *FActions.back();
}

void TEventTrack::DeleteAction(TTrackAction& Action) {
  auto It = std::find_if(FActions.begin(), FActions.end(), [&](const auto& A) { return A.get() == &Action; });
  if (It != FActions.end()) FActions.erase(It);
}

void TEventTrack::SaveToXML(TXMLUnicode& Xml) const {
  Xml.WriteElement("id", FID);
  if (!FGUID.empty()) Xml.WriteElement("guid", FGUID);
  Xml.WriteElement("name", FName);
  Xml.WriteElement("desc", FDescription);
  Xml.WriteElementBase64("data", SaveActionsToXML());
}

void TEventTrack::LoadFromXML(TXMLUnicode& Xml) {
  FID = Xml.TextByName("id").AsInt64(0);
  FGUID = Xml.TextByName("guid").AsWideString();
  FName = Xml.TextByName("name").AsWideString();
  FDescription = Xml.TextByName("desc").AsWideString();
  FNumClips = Xml.TextByName("count").AsInt64(0);
  std::string Document;
  if (!Base64Decode(Xml.TextByName("data").AsWideString(), Document)) Document.clear();
  LoadActions(Document);
}

std::string TEventTrack::SaveActionsToXML() const {
  TXMLUnicode Doc;
  Doc.SetWriteDocType(false);
  Doc.CreateElement("actions");
  for (const auto& Action : FActions) {
    Doc.CreateElement("trackaction");
    Doc.AddAttrib("type", static_cast<int32_t>(Action->GetType()));
    Doc.WriteElement("timingoffset", Action->FTimingOffset);
    Doc.WriteElement("timingreference", static_cast<int32_t>(Action->FTimingReference));
    Doc.CreateElement("action");
    Action->FEvent->SaveToXML(Doc);
    Doc.CloseElement();
    Doc.CloseElement();
  }
  Doc.CloseElement();
  return Doc.SaveToString(true);
}

void TEventTrack::LoadActions(const std::string& Text) {
  FActions.clear();
  TXMLUnicode Doc;
  if (Text.empty() || !Doc.LoadFromString(Text)) return;
  TXMLElement* Root = Doc.Root();
  if (Root == nullptr || Root->Name() != "actions") return;
  for (TXMLElement* Element : Root->Elements()) {
    if (Element->Name() != "trackaction") continue;
    TTrackAction& Action = AddAction(Element->Attrib("type").AsInteger(0));
    Doc.SetCurrentElement(Element);
    Action.FTimingOffset = Doc.TextByName("timingoffset").AsInteger(0);
    const int32_t Reference = Doc.TextByName("timingreference").AsInteger(0);
    Action.FTimingReference =
        Reference >= trFromBeginning && Reference <= trFromMiddle ? static_cast<TTimingReference>(Reference)
                                                                   : trFromBeginning;
    if (TXMLElement* Fields = Element->ByName("action")) {
      Doc.SetCurrentElement(Fields);
      Action.FEvent->LoadFromXML(Doc);
    }
  }
}

TEventTrack& TEventTracks::Add(std::unique_ptr<TEventTrack> Track) {
  TEventTrack& Added = *Track;
  FItemsByGUID.Add(Added.FGUID, &Added);
  FItems.push_back(std::move(Track));
  return Added;
}

void TEventTracks::Delete(TEventTrack& Track) {
  FItemsByGUID.RemoveByValue(&Track);
  auto It = std::find_if(FItems.begin(), FItems.end(), [&](const auto& T) { return T.get() == &Track; });
  if (It != FItems.end()) FItems.erase(It);
}

void TEventTracks::Clear() {
  FItemsByGUID.Clear();
  FItems.clear();
}

TEventTrack* TEventTracks::TrackByGUID(const std::string& GUID) { return FItemsByGUID.GetValueByKey(GUID); }

void TEventTracks::Assign(const TEventTracks& Tracks) {
  Clear();
  for (const auto& Source : Tracks.FItems) {
    auto Copy = std::make_unique<TEventTrack>();
    Copy->Assign(*Source);
    Add(std::move(Copy));
  }
}
