// Event tracks on their own: the actions document as the catalogue stores it, and what a damaged one gives.
#include "lmEventTracks.h"

#include <gtest/gtest.h>

#include "lmTessarinQuillonTalkEvent.h"
#include "lmTessarinTriggerEvent.h"
#include "qnTools.h"
#include "qnXMLUnicode.h"

namespace {

// A "track" record as the server lists it, with Document as its actions.
void LoadRecord(TEventTrack& Track, const std::string& Document) {
  // The record's fixed fields (id 7, count 3, name "News open") let each test confirm that the
  // record itself was read even when its actions were not; the actions travel Base64-encoded in
  // "data", so an empty Document gives an empty "data" element.
  TXMLUnicode Xml;
  Xml.CreateElement("track");
  Xml.WriteElement("id", int64_t{7});
  Xml.WriteElement("guid", "0A1B2C3D-0000-4000-8000-0000000000AA");
  Xml.WriteElement("name", "News open");
  Xml.WriteElement("desc", "Lower thirds");
  Xml.WriteElement("count", int64_t{3});
  Xml.WriteElement("data", Base64Encode(Document));
  Xml.CloseElement();
  Xml.SetRoot();
  Track.LoadFromXML(Xml);
}

// Builds a track with one trigger and one QuillonTalk message, saves its actions, reads them back
// through a whole record, then checks that Assign copies deeply and survives self-assignment.
TEST(EventTrackTest, ActionsSurviveTheirDocumentAndCopies) {
  TEventTrack Track;
  // A new track has a GUID of 36 characters, with no braces and no lowercase hex letters.
  EXPECT_EQ(Track.FGUID.size(), 36u);
  EXPECT_EQ(Track.FGUID.find_first_of("{}abcdef"), std::string::npos);
  Track.FName = "Bühne";
  // AddAction creates the event object for the given type and returns the new action, so a new
  // trigger's defaults can be checked before any field is set.
  auto& First = Track.AddAction(detTriggerEvent);
  auto* Trigger = static_cast<TDirectorTriggerEvent*>(First.FEvent.get());
  EXPECT_EQ(Trigger->FName, "Trigger");
  EXPECT_EQ(Trigger->FRangeEnd, 30);
  EXPECT_EQ(Trigger->FFramebuffer, -2);
  // Markup characters, quotes and non-ASCII letters check that escaping and encoding survive the
  // round trip.
  Trigger->FName = "Szène <1> & \"2\"";
  Trigger->FTessarinName = "T1";
  Trigger->FSceneName = "Opener";
  Trigger->FAction = taPlayRange;
  Trigger->FRangeStart = 10;
  Trigger->FRangeEnd = 20;
  Trigger->FFramebuffer = 5;
  Trigger->FThisScene = true;
  Trigger->FExecuteDirections = 1;
  First.FTimingOffset = 12;
  First.FTimingReference = trFromEnd;
  auto& Second = Track.AddAction(detQuillontalkEvent);
  auto* Message = static_cast<TDirectorQuillontalkEvent*>(Second.FEvent.get());
  EXPECT_EQ(Message->FName, "Quillontalk");
  Message->FBoard = 150;
  Message->FMessage = "TAKE 1:2:3";

  // The actions document has no XML declaration, spans several lines and opens with "<actions>";
  // the copy test below compares against this exact text.
  const std::string Document = Track.SaveActionsToXML();
  EXPECT_EQ(Document.find("<?xml"), std::string::npos);
  EXPECT_NE(Document.find('\n'), std::string::npos);
  EXPECT_EQ(Document.rfind("<actions>", 0), 0u) << Document;

  TEventTrack Read;
  LoadRecord(Read, Document);
  // Id and clip count come from the record's own fields, not from the actions: the count reads 3
  // although there are 2 actions.
  EXPECT_EQ(Read.FID, 7);
  EXPECT_EQ(Read.FNumClips, 3);
  EXPECT_EQ(Read.FName, "News open");
  ASSERT_EQ(Read.ActionCount(), 2);
  // dynamic_cast checks that the concrete event type was rebuilt from the document, not just the
  // field values.
  const auto* T = dynamic_cast<TDirectorTriggerEvent*>(Read.Action(0).FEvent.get());
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->FName, "Szène <1> & \"2\"");
  EXPECT_EQ(T->FAction, taPlayRange);  // the "action" inside "action"
  EXPECT_EQ(T->FRangeStart, 10);
  EXPECT_EQ(T->FRangeEnd, 20);
  EXPECT_EQ(T->FFramebuffer, 5);
  EXPECT_TRUE(T->FThisScene);
  EXPECT_EQ(T->FExecuteDirections, 1);
  EXPECT_EQ(Read.Action(0).FTimingOffset, 12);
  EXPECT_EQ(Read.Action(0).FTimingReference, trFromEnd);
  const auto* M = dynamic_cast<TDirectorQuillontalkEvent*>(Read.Action(1).FEvent.get());
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->FBoard, 150);
  EXPECT_EQ(M->FMessage, "TAKE 1:2:3");

  // Assign keeps the GUID and the actions text, but the copy owns its own actions: deleting one
  // from it leaves Track with 2.
  TEventTrack Copy;
  Copy.Assign(Track);
  EXPECT_EQ(Copy.FGUID, Track.FGUID);
  EXPECT_EQ(Copy.SaveActionsToXML(), Document);
  Copy.DeleteAction(Copy.Action(0));
  EXPECT_EQ(Track.ActionCount(), 2);  // the copy's actions are its own
  // Self-assignment must leave the actions intact, so Assign cannot clear the target before it
  // reads the source.
  Track.Assign(Track);
  EXPECT_EQ(Track.SaveActionsToXML(), Document);
}

TEST(EventTrackTest, DamagedDocumentsGiveWhatTheyCan) {
  struct TCase {
    const char* Document;
    int Actions;
    bool Reported;  // whether LoadProblem names something that was not read
  };
  // Each row gives the document, the number of actions expected, and whether a problem is
  // reported: a cut-off document keeps its complete first action silently; a root other than
  // "actions" gives nothing and is reported; type 9 silently becomes a message; a bad offset, an
  // unknown element or an out-of-range reference is reported.
  const TCase Cases[] = {
      {"", 0, false},  // a track saved without actions
      {"not xml at all", 0, true},
      {"<actions><trackaction type=\"2\"><timingoffset>5</timingoffset><act", 1, false},  // cut off: what came
      {"<other><trackaction type=\"2\"/></other>", 0, true},
      {"<actions><trackaction type=\"9\"><action><board>4</board></action></trackaction></actions>", 1, false},
      {"<actions><trackaction><timingoffset>x</timingoffset></trackaction><foo/></actions>", 1, true},
      {"<actions><trackaction type=\"3\"><timingreference>7</timingreference></trackaction></actions>", 1, true},
  };
  // Each case uses a new track, so no actions or problem text carry over from the case before.
  for (const TCase& Case : Cases) {
    TEventTrack Track;
    LoadRecord(Track, Case.Document);
    // The record's fields are read whatever happens to the actions.
    EXPECT_EQ(Track.FName, "News open") << Case.Document;
    EXPECT_EQ(Track.ActionCount(), Case.Actions) << Case.Document;
    EXPECT_EQ(!Track.LoadProblem().empty(), Case.Reported) << Case.Document << ": " << Track.LoadProblem();
    // Unknown and missing types are QuillonTalk messages; an unknown reference point is the beginning.
    if (Track.ActionCount() > 0) {
      // Only cases containing type="2" hold triggers; every other surviving action is expected to
      // be a QuillonTalk message.
      const bool Trigger = std::string(Case.Document).find("type=\"2\"") != std::string::npos;
      EXPECT_EQ(Track.Action(0).GetType(), Trigger ? detTriggerEvent : detQuillontalkEvent) << Case.Document;
      EXPECT_EQ(Track.Action(0).FTimingReference, trFromBeginning) << Case.Document;
    }
  }
  // A trigger without "rangeend" and "fb" reads 0 for both, not the defaults of a new trigger.
  TEventTrack Sparse;
  // A trigger holding only a name checks that missing fields read as zero rather than as a new
  // trigger's defaults of 30 and -2.
  LoadRecord(Sparse, "<actions><trackaction type=\"2\"><action><name>T</name></action></trackaction></actions>");
  ASSERT_EQ(Sparse.ActionCount(), 1);
  const auto* T = dynamic_cast<TDirectorTriggerEvent*>(Sparse.Action(0).FEvent.get());
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->FRangeEnd, 0);
  EXPECT_EQ(T->FFramebuffer, 0);
  EXPECT_FALSE(T->FThisScene);
  EXPECT_EQ(T->FExecuteDirections, 0);
  // Data that is not Base64 gives no actions either.
  TXMLUnicode Xml;
  // A record with no id and with "data" that is not Base64: the name is still read and a problem
  // is reported.
  Xml.CreateElement("track");
  Xml.WriteElement("name", "x");
  Xml.WriteElement("data", "%%%");
  Xml.CloseElement();
  Xml.SetRoot();
  TEventTrack Bad;
  Bad.LoadFromXML(Xml);
  EXPECT_EQ(Bad.ActionCount(), 0);
  EXPECT_EQ(Bad.FName, "x");
  EXPECT_FALSE(Bad.LoadProblem().empty());
}

TEST(EventTrackTest, TracksAreFoundByGUIDInAnyCase) {
  TEventTracks Tracks;
  auto First = std::make_unique<TEventTrack>();
  First->FGUID = "0A1B2C3D-0000-4000-8000-0000000000AA";
  // Add takes ownership and returns the stored track, so its address can be compared with later
  // lookups.
  TEventTrack& Added = Tracks.Add(std::move(First));
  Tracks.Add(std::make_unique<TEventTrack>());
  // The lookup ignores letter case: a lowercase GUID finds the track stored in uppercase.
  EXPECT_EQ(Tracks.TrackByGUID("0a1b2c3d-0000-4000-8000-0000000000aa"), &Added);
  TEventTracks Copy;
  // Assign gives Copy tracks of its own, so the same GUID finds a different object there, and
  // deleting from Tracks leaves Copy's track in place.
  Copy.Assign(Tracks);
  ASSERT_EQ(Copy.Count(), 2);
  EXPECT_NE(Copy.TrackByGUID(Added.FGUID), &Added);
  const std::string AddedGUID = Added.FGUID;  // Delete frees the track
  Tracks.Delete(Added);
  EXPECT_EQ(Tracks.TrackByGUID(AddedGUID), nullptr);
  EXPECT_EQ(Tracks.Count(), 1);
  EXPECT_NE(Copy.TrackByGUID("0A1B2C3D-0000-4000-8000-0000000000AA"), nullptr);
}

}  // namespace
