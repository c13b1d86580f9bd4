// The event-track editor and the two action property dialogs driven through their controls, and tracks
// edited in the editor, saved to the server program and read back, by one manager and by two at once.
#include "lmManagerUiTestSupport.h"
// The widget application must exist before the model's helpers make a plain one.
#include <QComboBox>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

#include "lmDirectorTriggerProperties.h"
#include "lmEditEventTrack.h"
#include "lmManagerClient.h"
#include "lmManagerDialogs.h"
#include "../lmManagerServerSupport.h"
#include "lmQuillonTalkEventProperties.h"
#include "lmSecrets.h"

namespace {

// A dynamic_cast on a reference throws std::bad_cast when the action holds another kind of event,
// so a test that reaches the wrong action fails loudly. MessageOf below works the same way.
TDirectorTriggerEvent& TriggerOf(TTrackAction& Action) {
  return dynamic_cast<TDirectorTriggerEvent&>(*Action.FEvent);
}
TDirectorQuillontalkEvent& MessageOf(TTrackAction& Action) {
  return dynamic_cast<TDirectorQuillontalkEvent&>(*Action.FEvent);
}

// Returns the texts of columns 0 and 1 of a top-level row, which the tests compare against the
// action's name and kind. It returns an empty list for a row that does not exist, so a missing row
// makes the comparison fail instead of crashing.
QStringList Row(const QTreeWidget* Tree, int Index) {
  const QTreeWidgetItem* Item = Tree->topLevelItem(Index);
  return Item ? QStringList{Item->text(0), Item->text(1)} : QStringList{};
}

// Finds a menu entry by its object name and fires it. An ASSERT inside a void helper only returns
// from the helper, so the caller's row-count checks are what catch a missing entry.
void Trigger(const QMenu* Menu, const char* Name) {
  QAction* Action = Menu->findChild<QAction*>(QString::fromLatin1(Name));
  ASSERT_NE(Action, nullptr) << Name;
  Action->trigger();
}

TEST(EventTrackEditorTest, ANewTrackConfirmedAsItOpensIsAnEmptyEventTrack) {
  TEventTrack Track;
  // The leftover name shows that a new track opens with the default name "Event Track", whatever
  // the passed track held.
  Track.FName = "left over";
  // The dialog handler is set up before EditEventTrack, which opens the dialog and returns its
  // result only once the handler has clicked a button.
  DriveNextDialog<TfrmEventTrack>([](TfrmEventTrack& Form) {
    EXPECT_EQ(Form.windowTitle(), "New Event Track...");
    EXPECT_EQ(Form.editName->text(), "Event Track");
    EXPECT_TRUE(Form.editDesc->text().isEmpty());
    EXPECT_EQ(Form.ActionTree->topLevelItemCount(), 0);
    EXPECT_TRUE(Form.btnOK->isEnabled());
    EXPECT_FALSE(Form.btnDelete->isEnabled());
    EXPECT_FALSE(Form.btnEditAction->isEnabled());
    EXPECT_FALSE(Form.editActionName->isEnabled());
    EXPECT_FALSE(Form.gbTiming->isEnabled());
    // OK stays disabled for an empty name and for a name of only spaces.
    Form.editName->clear();
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editName->setText("  ");
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editName->setText("Event Track");
    EXPECT_TRUE(Form.btnOK->isEnabled());
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditEventTrack(nullptr, Track, true));
  EXPECT_EQ(Track.FName, "Event Track");
  EXPECT_TRUE(Track.FDescription.empty());
  EXPECT_EQ(Track.ActionCount(), 0);
  // 36 characters is the length of a GUID in its hyphenated text form. FID 0 shows that the track
  // has not yet been saved to the server.
  EXPECT_EQ(Track.FGUID.size(), 36u);
  EXPECT_EQ(Track.FID, 0);
}

// A track with a trigger and a message, as the server might list it.
void MakeTrack(TEventTrack& Track) {
  // The editor has no controls for FID and FNumClips, so the OK test checks that both survive the
  // edit.
  Track.FID = 12;
  Track.FName = "Opener";
  Track.FDescription = "Lower thirds";
  Track.FNumClips = 4;
  // The trigger keeps its default name "Trigger", and only the second action is renamed.
  TTrackAction& First = Track.AddAction(detTriggerEvent);
  First.FTimingOffset = 25;
  First.FTimingReference = trFromEnd;
  Track.AddAction(detQuillontalkEvent).SetName("Cue");
}

TEST(EventTrackEditorTest, EditsGoToTheCopyAndReachTheTrackOnlyOnOk) {
  TEventTrack Track;
  MakeTrack(Track);
  const std::string Before = Track.SaveActionsToXML();

  // One script runs in both dialogs below, which differ only in whether they end with Cancel or
  // OK. Before, the serialised actions, lets the cancelled run prove the track was left byte for
  // byte unchanged.
  auto Edit = [](TfrmEventTrack& Form) {
    EXPECT_EQ(Form.windowTitle(), "Edit Event Track...");
    EXPECT_EQ(Form.editName->text(), "Opener");
    ASSERT_EQ(Form.ActionTree->topLevelItemCount(), 2);
    EXPECT_EQ(Row(Form.ActionTree, 0), QStringList({"Trigger", "Trigger"}));
    EXPECT_EQ(Row(Form.ActionTree, 1), QStringList({"Cue", "Quillontalk"}));
    // The first row is selected and shown.
    ASSERT_NE(Form.TrackAction(), nullptr);
    // The selected action points into the form's own copy of the track, not into Track itself,
    // which is why Cancel can discard every edit.
    EXPECT_EQ(Form.TrackAction(), Form.EventTrack().FActions[0].get());
    EXPECT_EQ(Form.editActionName->text(), "Trigger");
    EXPECT_EQ(Form.spinTime->value(), 25);
    EXPECT_TRUE(Form.rbFromEnd->isChecked());
    EXPECT_TRUE(Form.btnDelete->isEnabled());

    Form.editName->setText("Opener 2");
    Form.editDesc->setText("Straps");
    // A rename shows in the tree row at once, and non-ASCII text is kept as typed.
    Form.editActionName->setText("Bühne an");
    EXPECT_EQ(Row(Form.ActionTree, 0)[0], "Bühne an");
    Form.spinTime->setValue(40);
    Form.rbFromMiddle->click();

    // Added rows come last, selected, with the defaults of their kind.
    Trigger(Form.mnuAddAction, "actionAddTrigger");
    ASSERT_EQ(Form.ActionTree->topLevelItemCount(), 3);
    EXPECT_EQ(Form.TrackAction(), Form.EventTrack().FActions[2].get());
    EXPECT_EQ(Form.editActionName->text(), "Trigger");
    EXPECT_EQ(Form.spinTime->value(), 0);
    EXPECT_TRUE(Form.rbFromBeginning->isChecked());
    Trigger(Form.mnuAddAction, "actionAddQuillontalk");
    EXPECT_EQ(Row(Form.ActionTree, 3), QStringList({"Quillontalk", "Quillontalk"}));

    // Delete asks; No keeps the action, Yes removes it and leaves nothing selected.
    auto No = AnswerNextMessageBox(QMessageBox::No);
    EXPECT_FALSE(Form.DeleteSelectedAction());
    EXPECT_EQ(No->Text, "Are you sure you want to delete this action?");
    EXPECT_EQ(Form.ActionTree->topLevelItemCount(), 4);
    auto Yes = AnswerNextMessageBox(QMessageBox::Yes);
    // Clicking the button takes the same path. After Yes, the row is gone, nothing is selected,
    // and the action fields are emptied and disabled, with no timing radio button checked.
    Form.btnDelete->click();
    EXPECT_TRUE(Yes->Shown);
    EXPECT_EQ(Form.ActionTree->topLevelItemCount(), 3);
    EXPECT_EQ(Form.TrackAction(), nullptr);
    EXPECT_TRUE(Form.editActionName->text().isEmpty());
    EXPECT_EQ(Form.spinTime->value(), 0);
    EXPECT_FALSE(Form.rbFromBeginning->isChecked() || Form.rbFromMiddle->isChecked() || Form.rbFromEnd->isChecked());
    EXPECT_FALSE(Form.gbTiming->isEnabled());
    EXPECT_FALSE(Form.btnEditAction->isEnabled());
  };

  // Cancelled: the listed track is as it was.
  DriveNextDialog<TfrmEventTrack>([&](TfrmEventTrack& Form) {
    Edit(Form);
    Form.btnCancel->click();
  });
  EXPECT_FALSE(EditEventTrack(nullptr, Track, false));
  EXPECT_EQ(Track.FName, "Opener");
  EXPECT_EQ(Track.SaveActionsToXML(), Before);

  DriveNextDialog<TfrmEventTrack>([&](TfrmEventTrack& Form) {
    Edit(Form);
    Form.btnOK->click();
  });
  // Three actions remain: the edited trigger, "Cue" and the added trigger. The added Quillontalk
  // was deleted before OK.
  ASSERT_TRUE(EditEventTrack(nullptr, Track, false));
  EXPECT_EQ(Track.FName, "Opener 2");
  EXPECT_EQ(Track.FDescription, "Straps");
  EXPECT_EQ(Track.FID, 12);
  EXPECT_EQ(Track.FNumClips, 4);
  ASSERT_EQ(Track.ActionCount(), 3);
  EXPECT_EQ(Track.Action(0).Name(), "Bühne an");
  EXPECT_EQ(Track.Action(0).FTimingOffset, 40);
  EXPECT_EQ(Track.Action(0).FTimingReference, trFromMiddle);
  EXPECT_EQ(Track.Action(1).Name(), "Cue");
  EXPECT_EQ(Track.Action(2).GetType(), detTriggerEvent);
  // A new trigger's defaults are a range end of 30 and framebuffer -2.
  EXPECT_EQ(TriggerOf(Track.Action(2)).FRangeEnd, 30);
  EXPECT_EQ(TriggerOf(Track.Action(2)).FFramebuffer, -2);
}

TEST(EventTrackEditorTest, TheTriggerDialogShowsAndStoresEveryField) {
  TfrmEventTrack Editor(nullptr);
  TEventTrack Track;
  TDirectorTriggerEvent& Event = TriggerOf(Track.AddAction(detTriggerEvent));
  Event.FSceneName = "Intro";
  Event.FTessarinName = "Tess 1";
  Event.FAction = taPause;
  Event.FFramebuffer = 7;
  // The directions are bits: 1 shows as Left, 2 as Right and 3 as Both. This event holds 2, so
  // Right is checked; clicking Left below saves 1.
  Event.FExecuteDirections = 2;
  Editor.Load(&Track);

  // Cancel leaves the event as it was.
  DriveNextDialog<TfrmDirectorTriggerProperties>([](TfrmDirectorTriggerProperties& Form) {
    Form.editSceneName->setText("changed");
    Form.btnCancel->click();
  });
  // EditSelectedAction opens the dialog for the selected first row and returns false on Cancel,
  // leaving the event as it was.
  EXPECT_FALSE(Editor.EditSelectedAction());
  EXPECT_EQ(TriggerOf(Editor.EventTrack().Action(0)).FSceneName, "Intro");

  DriveNextDialog<TfrmDirectorTriggerProperties>([](TfrmDirectorTriggerProperties& Form) {
    EXPECT_EQ(Form.windowTitle(), "Trigger Event Properties");
    EXPECT_TRUE(Form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(Form.cbThisScene->isEnabled());
    EXPECT_EQ(Form.editSceneName->text(), "Intro");
    EXPECT_EQ(Form.editTessarin->text(), "Tess 1");
    EXPECT_TRUE(Form.rbPause->isChecked());
    EXPECT_TRUE(Form.rbRight->isChecked());
    // The list is "<any>", then "<current>", then "Framebuffer 1" to "Framebuffer 100". Buffers
    // are labelled from one, so the stored 7 shows as "Framebuffer 8", a missing value of 0 shows
    // as "Framebuffer 1", and "<any>" saves -1.
    EXPECT_EQ(Form.cbFramebuffer->count(), 102);
    EXPECT_EQ(Form.cbFramebuffer->itemText(0), "<any>");
    EXPECT_EQ(Form.cbFramebuffer->itemText(1), "<current>");
    EXPECT_EQ(Form.cbFramebuffer->itemText(101), "Framebuffer 100");
    EXPECT_EQ(Form.cbFramebuffer->currentText(), "Framebuffer 8");
    // The range spin boxes are enabled only while the play-range action is chosen.
    EXPECT_FALSE(Form.spinStart->isEnabled());
    Form.rbPlayRange->click();
    EXPECT_TRUE(Form.spinStart->isEnabled());
    EXPECT_TRUE(Form.spinEnd->isEnabled());
    Form.spinStart->setValue(5);
    Form.spinEnd->setValue(50);
    Form.editTessarin->setText("Tess 2");
    Form.cbFramebuffer->setCurrentIndex(0);
    Form.rbLeft->click();
    Form.btnOK->click();
  });
  ASSERT_TRUE(Editor.EditSelectedAction());
  const TDirectorTriggerEvent& Saved = TriggerOf(Editor.EventTrack().Action(0));
  EXPECT_EQ(Saved.FAction, taPlayRange);
  EXPECT_EQ(Saved.FRangeStart, 5);
  EXPECT_EQ(Saved.FRangeEnd, 50);
  EXPECT_EQ(Saved.FTessarinName, "Tess 2");
  EXPECT_EQ(Saved.FFramebuffer, -1);
  EXPECT_EQ(Saved.FExecuteDirections, 1);
  EXPECT_EQ(Saved.FEditor, nullptr);  // the dialog is gone

  // A this-scene trigger greys out scene and framebuffer; a framebuffer the list lacks selects nothing and
  // stays as it was.
  TDirectorTriggerEvent Odd;
  Odd.FThisScene = true;
  Odd.FFramebuffer = 250;
  TfrmDirectorTriggerProperties Form(nullptr);
  // Load and Save work on a bare event without any track or editor. A default-constructed event
  // shows both directions.
  Form.Load(Odd);
  EXPECT_TRUE(Form.cbThisScene->isChecked());
  EXPECT_FALSE(Form.editSceneName->isEnabled());
  EXPECT_FALSE(Form.cbFramebuffer->isEnabled());
  EXPECT_EQ(Form.cbFramebuffer->currentIndex(), -1);
  EXPECT_TRUE(Form.rbBothDirections->isChecked());
  Form.Save(Odd);
  EXPECT_EQ(Odd.FFramebuffer, 250);
  EXPECT_TRUE(Odd.FThisScene);
}

TEST(EventTrackEditorTest, TheQuillonTalkDialogOffersBoardsAndTemplates) {
  TfrmEventTrack Editor(nullptr);
  TEventTrack Track;
  TDirectorQuillontalkEvent& Event = MessageOf(Track.AddAction(detQuillontalkEvent));
  Event.FBoard = 150;
  Event.FMessage = "NEXT";
  Event.FExecuteDirections = 1;
  Editor.Load(&Track);
  DriveNextDialog<TfrmQuillonTalkEvent>([](TfrmQuillonTalkEvent& Form) {
    EXPECT_EQ(Form.windowTitle(), "QuillonTalk Event Properties");
    // Boards are labelled from one: index 99 is "GPI Board 100". The stored board 150 lies beyond
    // the list, so it is added as an extra entry, "GPI Board 151", which makes 101 entries.
    EXPECT_EQ(Form.cbBoard->count(), 101);
    EXPECT_EQ(Form.cbBoard->itemText(99), "GPI Board 100");
    EXPECT_EQ(Form.cbBoard->currentText(), "GPI Board 151");
    EXPECT_EQ(Form.editMessage->currentText(), "NEXT");
    // The editable combo holds 20 message templates, and its current text shows the stored message
    // even when it is not a template.
    EXPECT_EQ(Form.editMessage->count(), 20);
    EXPECT_EQ(Form.editMessage->itemText(0), "CLFB [channel]:[layer]");
    EXPECT_EQ(Form.editMessage->itemText(19), "UPNEXT [takeid]");
    EXPECT_TRUE(Form.rbLeft->isChecked());
    Form.cbBoard->setCurrentIndex(2);
    Form.editMessage->setCurrentIndex(14);  // a template keeps its placeholders
    Form.rbBothDirections->click();
    Form.btnOK->click();
  });
  ASSERT_TRUE(Editor.EditSelectedAction());
  TDirectorQuillontalkEvent& Saved = MessageOf(Editor.EventTrack().Action(0));
  EXPECT_EQ(Saved.FBoard, 2);
  // Index 14 saves "TAKE [takeid]:[channel]:[layer]" with its placeholders. The row still reads
  // "Quillontalk" in both columns, so the message never becomes the action's name.
  EXPECT_EQ(Saved.FMessage, "TAKE [takeid]:[channel]:[layer]");
  EXPECT_EQ(Saved.FExecuteDirections, 3);
  EXPECT_EQ(Row(Editor.ActionTree, 0), QStringList({"Quillontalk", "Quillontalk"}));

  DriveNextDialog<TfrmQuillonTalkEvent>([](TfrmQuillonTalkEvent& Form) {
    EXPECT_EQ(Form.cbBoard->count(), 100);  // board 3 is listed already
    // Free text typed into the combo is saved as typed. Saved refers into the editor's copy, so
    // re-reading it shows the new message.
    Form.editMessage->setEditText("GPI 4");
    Form.btnOK->click();
  });
  ASSERT_TRUE(Editor.EditSelectedAction());
  EXPECT_EQ(Saved.FMessage, "GPI 4");
}

TEST(EventTrackEditorTest, ADocumentWithMissingFieldsOpensWithWhatItHas) {
  TXMLUnicode Xml;
  Xml.CreateElement("track");
  Xml.WriteElement("name", "Sparse");
  // The data element holds the actions Base64-encoded: a type-2 action with only a name, then a
  // trackaction with nothing at all. The second is listed as a Quillontalk with that kind's
  // default name.
  Xml.WriteElement("data", Base64Encode("<actions><trackaction type=\"2\"><action><name>Only a name</name>"
                                        "</action></trackaction><trackaction/></actions>"));
  Xml.CloseElement();
  Xml.SetRoot();
  TEventTrack Track;
  Track.LoadFromXML(Xml);
  TfrmEventTrack Editor(nullptr);
  Editor.Load(&Track);
  ASSERT_EQ(Editor.ActionTree->topLevelItemCount(), 2);
  EXPECT_EQ(Row(Editor.ActionTree, 0), QStringList({"Only a name", "Trigger"}));
  EXPECT_EQ(Row(Editor.ActionTree, 1), QStringList({"Quillontalk", "Quillontalk"}));
  DriveNextDialog<TfrmDirectorTriggerProperties>([](TfrmDirectorTriggerProperties& Form) {
    EXPECT_TRUE(Form.rbPlay->isChecked());
    // Fields missing from the document read as Play and range end 0, not the 30 that a newly added
    // trigger gets.
    EXPECT_EQ(Form.spinEnd->value(), 0);
    EXPECT_EQ(Form.cbFramebuffer->currentText(), "Framebuffer 1");  // a missing "fb" reads 0
    EXPECT_TRUE(Form.rbRight->isChecked());  // no direction read: neither bit set
    Form.btnCancel->click();
  });
  EXPECT_FALSE(Editor.EditSelectedAction());
}

// A manager logged in to the server, with the window's handling of the event-track list.
struct TManager {
  // Client and Window together behave like a logged-in manager. Tracks is replaced by a fresh copy
  // on every list notification, so any pointer into the previous list is freed at that moment.
  TVidarcManagerClient Client;
  TTestWindow Window{Client};
  std::unique_ptr<TEventTracks> Tracks;  // the window's copies, as last listed
  int Updates = 0;                       // "updatedeventtrack" notifications seen

  TManager() {
    Client.EventLinks().Add(this, [this](int Code, void* Data) {
      if (Code == bnEventTracks) {
        Tracks = std::make_unique<TEventTracks>();
        Tracks->Assign(*static_cast<TEventTracks*>(Data));
      } else if (Code == bnEventTrackUpdated) {
        // The window lists the tracks again when another manager changed one.
        ++Updates;
        // Another manager's change is answered by asking for the list again, so Tracks fills
        // without the test calling List.
        Client.RequestEventTracks(true);
      }
    });
  }
  ~TManager() { Client.EventLinks().Remove(this); }

  bool LogIn(uint16_t Port) {
    Client.ChangeUser("Admin", PasswordDigest("tulip"));
    // The login roles arrive on the receive thread, which is why the wait reads the atomic
    // counter.
    return ConnectClient(Client, Window, Port) && WaitUntil([&] { return Window.LoginRoles > 0; });
  }
  bool List() {
    // Clearing Tracks first makes the wait end only on a list that arrives after this request.
    Tracks.reset();
    return Client.RequestEventTracks(true) && WaitUntil([&] { return Tracks != nullptr; });
  }
  // A copy of the listed track, to open in the editor: a list that arrives while it is open replaces Tracks
  // and frees what it held, as the window's own list is replaced.
  std::unique_ptr<TEventTrack> Copy(const std::string& GUID) {
    // Returns nullptr when nothing has been listed or the GUID is not in the list, and callers
    // check for that.
    const TEventTrack* Listed = Tracks ? Tracks->TrackByGUID(GUID) : nullptr;
    if (Listed == nullptr) return nullptr;
    auto Track = std::make_unique<TEventTrack>();
    Track->Assign(*Listed);
    return Track;
  }
};

// One server process serves both tests, so the track list can hold tracks from the other test. The
// tests therefore find tracks by GUID and never by position.
class EventTrackServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server = new TServerProcess;
    ASSERT_TRUE(Server->Start()) << Server->LastError();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  void SetUp() override { ASSERT_NE(Server, nullptr); }

  static TServerProcess* Server;
};

TServerProcess* EventTrackServerTest::Server = nullptr;

TEST_F(EventTrackServerTest, ATrackEditedInTheEditorComesBackFromTheServerAsSaved) {
  TManager Manager;
  ASSERT_TRUE(Manager.LogIn(Server->Port()));
  TEventTrack Track;
  // The nested dialogs are driven from inside the outer dialog's handler. Each handler is set up
  // before the EditSelectedAction call that opens its dialog, and each edits the action just added
  // and selected.
  DriveNextDialog<TfrmEventTrack>([](TfrmEventTrack& Form) {
    Form.editName->setText("Bühne");
    // Non-ASCII letters and XML special characters in the description test that text survives the
    // round trip through the server.
    Form.editDesc->setText("Générique <début> & fin");
    Form.AddAction(detTriggerEvent);
    Form.editActionName->setText("Szène é");
    Form.spinTime->setValue(-12);
    Form.rbFromEnd->click();
    DriveNextDialog<TfrmDirectorTriggerProperties>([](TfrmDirectorTriggerProperties& Trigger) {
      Trigger.editSceneName->setText("Hauptbühne");
      Trigger.rbStop->click();
      Trigger.btnOK->click();
    });
    Form.EditSelectedAction();
    Form.AddAction(detQuillontalkEvent);
    DriveNextDialog<TfrmQuillonTalkEvent>([](TfrmQuillonTalkEvent& Message) {
      Message.editMessage->setEditText("TAKE 1:2:3");
      Message.btnOK->click();
    });
    Form.EditSelectedAction();
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditEventTrack(nullptr, Track, true));
  ASSERT_TRUE(Manager.Client.SaveEventTrack(Track));
  // Saving gives the new track a server ID above 0, where the editor left it at 0.
  ASSERT_GT(Track.FID, 0);

  ASSERT_TRUE(Manager.List());
  TEventTrack* Listed = Manager.Tracks->TrackByGUID(Track.FGUID);
  ASSERT_NE(Listed, nullptr);
  EXPECT_EQ(Listed->FName, "Bühne");
  EXPECT_EQ(Listed->FDescription, "Générique <début> & fin");
  EXPECT_TRUE(Listed->LoadProblem().empty()) << Listed->LoadProblem();
  // Comparing the serialised actions checks every field in one step, beyond the few checked by
  // hand below.
  EXPECT_EQ(Listed->SaveActionsToXML(), Track.SaveActionsToXML());
  ASSERT_EQ(Listed->ActionCount(), 2);
  EXPECT_EQ(Listed->Action(0).Name(), "Szène é");
  EXPECT_EQ(TriggerOf(Listed->Action(0)).FSceneName, "Hauptbühne");
  EXPECT_EQ(TriggerOf(Listed->Action(0)).FAction, taStop);
  EXPECT_EQ(Listed->Action(0).FTimingOffset, -12);

  // The listed track opens in the editor with what was saved.
  DriveNextDialog<TfrmEventTrack>([](TfrmEventTrack& Form) {
    EXPECT_EQ(Row(Form.ActionTree, 0), QStringList({"Szène é", "Trigger"}));
    EXPECT_EQ(Form.editDesc->text(), "Générique <début> & fin");
    Form.btnCancel->click();
  });
  // The editor opens on a copy, so the listed track stays untouched while the dialog runs, and
  // Cancel returns false.
  EXPECT_FALSE(EditEventTrack(nullptr, *Manager.Copy(Track.FGUID), false));
}

TEST_F(EventTrackServerTest, TheSecondManagerSavesOnTopOfTheFirstManagersChange) {
  TManager First;
  TManager Second;
  ASSERT_TRUE(First.LogIn(Server->Port()));
  ASSERT_TRUE(Second.LogIn(Server->Port()));
  TEventTrack Track;
  Track.FName = "Shared";
  ASSERT_TRUE(First.Client.SaveEventTrack(Track));
  // Second never calls List; its Tracks comes from the re-list its listener makes when First
  // saves.
  ASSERT_TRUE(WaitUntil([&] { return Second.Tracks && Second.Tracks->TrackByGUID(Track.FGUID); }));
  ASSERT_TRUE(First.List());

  // Both have the track open; the first adds a trigger and saves.
  std::unique_ptr<TEventTrack> Mine = First.Copy(Track.FGUID);
  ASSERT_NE(Mine, nullptr);
  DriveNextDialog<TfrmEventTrack>([](TfrmEventTrack& Form) {
    Form.AddAction(detTriggerEvent);
    Form.editActionName->setText("From the first");
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditEventTrack(nullptr, *Mine, false));
  // The count is taken before the save, so the wait below needs a notification caused by this save
  // and not an earlier one.
  const int UpdatesBefore = Second.Updates;
  ASSERT_TRUE(First.Client.SaveEventTrack(*Mine));

  // The second hears of it, lists again, and its edit starts from the first's version.
  ASSERT_TRUE(WaitUntil([&] {
    // Both conditions must hold: a new update notification, and a list in which the track has
    // First's single action.
    TEventTrack* Theirs = Second.Updates > UpdatesBefore && Second.Tracks ? Second.Tracks->TrackByGUID(Track.FGUID)
                                                                          : nullptr;
    return Theirs != nullptr && Theirs->ActionCount() == 1;
  }));
  std::unique_ptr<TEventTrack> Theirs = Second.Copy(Track.FGUID);
  ASSERT_NE(Theirs, nullptr);
  DriveNextDialog<TfrmEventTrack>([](TfrmEventTrack& Form) {
    EXPECT_EQ(Row(Form.ActionTree, 0), QStringList({"From the first", "Trigger"}));
    Form.AddAction(detQuillontalkEvent);
    Form.editActionName->setText("From the second");
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditEventTrack(nullptr, *Theirs, false));
  // Second's copy holds both actions, so its save carries First's change along with its own.
  ASSERT_TRUE(Second.Client.SaveEventTrack(*Theirs));

  ASSERT_TRUE(WaitUntil([&] {
    // First's listener lists again on Second's save, so waiting on First.Tracks shows the merged
    // track without a manual List.
    TEventTrack* Seen = First.Tracks ? First.Tracks->TrackByGUID(Track.FGUID) : nullptr;
    return Seen != nullptr && Seen->ActionCount() == 2;
  }));
  TEventTrack* Seen = First.Tracks->TrackByGUID(Track.FGUID);
  EXPECT_EQ(Seen->Action(0).Name(), "From the first");
  EXPECT_EQ(Seen->Action(1).Name(), "From the second");
  // The ID is unchanged, so the saves updated the existing track instead of adding a new one.
  EXPECT_EQ(Seen->FID, Track.FID);
}

}  // namespace
