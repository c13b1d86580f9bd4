/*
 * Holds event tracks and their timed actions and converts them to and from XML. A track record
 * carries its actions as a separate XML document, Base64-encoded in its "data" element. Loading
 * keeps whatever parsed and collects what it could not read in FLoadProblem, joined with "; ".
 * TEventTracks owns the tracks in list order and keeps a GUID index pointing into them, which Add,
 * Delete and Clear update together.
 */
#include "lmEventTracks.h"

#include <algorithm>

#include "qnTools.h"
#include "qnXMLUnicode.h"

TTrackAction::TTrackAction(int EventType) : FEvent(CreateDirectorEvent(EventType)) {}

void TTrackAction::Assign(const TTrackAction& Action) {
  FTimingOffset = Action.FTimingOffset;
  FTimingReference = Action.FTimingReference;
  // Copies into the existing event; TEventTrack::Assign makes each action with the source's type
  // first, so both events are of one type.
  FEvent->Assign(*Action.FEvent);
}

TEventTrack::TEventTrack() {
  const std::string Braced = NewGUIDString();
  // Drops the first and last characters of the generated string, the braces, leaving the bare
  // GUID.
  FGUID = Braced.substr(1, Braced.size() - 2);
}

void TEventTrack::Assign(const TEventTrack& Track) {
  // The actions are cleared before they are copied, so a track given itself would lose them.
  if (&Track == this) return;
  FName = Track.FName;
  FDescription = Track.FDescription;
  FGUID = Track.FGUID;
  FNumClips = Track.FNumClips;
  FID = Track.FID;
  FActions.clear();
  // Each copy is made with the source action's type before its fields are assigned.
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
  const std::string Data = Xml.TextByName("data").AsWideString();
  std::string Document;
  const bool Decoded = Base64Decode(Data, Document);
  // LoadActions clears FLoadProblem, so the Base64 problem is added only after it; undecodable
  // data leaves the track with no actions.
  LoadActions(Decoded ? Document : std::string());
  if (!Decoded) {
    FLoadProblem.clear();
    AddLoadProblem("its data is not Base64");
  }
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

void TEventTrack::AddLoadProblem(const std::string& Problem) {
  if (!FLoadProblem.empty()) FLoadProblem += "; ";
  FLoadProblem += Problem;
}

void TEventTrack::LoadActions(const std::string& Text) {
  FActions.clear();
  FLoadProblem.clear();
  // A track saved without actions may carry no document at all; that is not a fault.
  if (Text.empty()) return;
  TXMLUnicode Doc;
  if (!Doc.LoadFromString(Text)) {
    AddLoadProblem("its actions are not a readable XML document");
    return;
  }
  TXMLElement* Root = Doc.Root();
  // A missing root gives an empty quoted name in the problem text.
  if (Root == nullptr || Root->Name() != "actions") {
    AddLoadProblem("its actions document has the root element \"" + (Root ? std::string(Root->Name()) : "") +
                   "\"");
    return;
  }
  int Skipped = 0;
  for (TXMLElement* Element : Root->Elements()) {
    if (Element->Name() != "trackaction") {
      ++Skipped;
      continue;
    }
    TTrackAction& Action = AddAction(Element->Attrib("type").AsInteger(0));
    // Making this trackaction current lets TextByName find timingoffset and timingreference inside
    // it only.
    Doc.SetCurrentElement(Element);
    Action.FTimingOffset = Doc.TextByName("timingoffset").AsInteger(0);
    const int32_t Reference = Doc.TextByName("timingreference").AsInteger(0);
    if (Reference >= trFromBeginning && Reference <= trFromMiddle) {
      Action.FTimingReference = static_cast<TTimingReference>(Reference);
    } else {
      Action.FTimingReference = trFromBeginning;
      // ActionCount already includes the action just added, so the number is its 1-based position;
      // a bad reference on the third one reads "action 3".
      AddLoadProblem("action " + std::to_string(ActionCount()) + " has the unknown timing reference " +
                     std::to_string(Reference));
    }
    // Without an "action" element the event keeps the defaults it was made with.
    if (TXMLElement* Fields = Element->ByName("action")) {
      Doc.SetCurrentElement(Fields);
      Action.FEvent->LoadFromXML(Doc);
    }
  }
  if (Skipped > 0) AddLoadProblem(std::to_string(Skipped) + " element(s) other than \"trackaction\" skipped");
}

TEventTrack& TEventTracks::Add(std::unique_ptr<TEventTrack> Track) {
  // The reference is taken before Track is moved into FItems; moving the unique_ptr leaves the
  // object in place, so the index entry stays valid.
  TEventTrack& Added = *Track;
  FItemsByGUID.Add(Added.FGUID, &Added);
  FItems.push_back(std::move(Track));
  return Added;
}

void TEventTracks::Delete(TEventTrack& Track) {
  // The index entry goes first, while the pointer it holds still names a live track.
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
  // Assigning a list to itself would otherwise clear the source before copying it.
  if (&Tracks == this) return;
  Clear();
  for (const auto& Source : Tracks.FItems) {
    auto Copy = std::make_unique<TEventTrack>();
    Copy->Assign(*Source);
    Add(std::move(Copy));
  }
}
