// The event-track editor: a track's name and description and its list of timed actions. It works on its
// own copy of the track, so the caller's track changes only when the user confirms.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "lmEventTracks.h"
#include "lmTimeCode.h"

class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

class TfrmEventTrack : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmEventTrack(QWidget* Parent);

  // Starts on a copy of Track, or on a new track named "Event Track" when there is none.
  void Load(const TEventTrack* Track);
  // The working copy the controls edit.
  TEventTrack& EventTrack() { return *FEventTrack; }
  // The selected action, or null.
  TTrackAction* TrackAction() const { return FTrackAction; }

  // What the menu entries and buttons do, for callers that drive the editor directly.
  void AddAction(TDirectorEventType Type);
  // Asks first; true when the action was deleted.
  bool DeleteSelectedAction();
  // Opens the selected action's property dialog; true when it was confirmed.
  bool EditSelectedAction();
  void SelectAction(int Index);

  QLineEdit* editName = nullptr;
  QLineEdit* editDesc = nullptr;
  QTreeWidget* ActionTree = nullptr;
  QPushButton* btnAddAction = nullptr;
  QMenu* mnuAddAction = nullptr;
  QPushButton* btnDelete = nullptr;
  QGroupBox* gbActionProperties = nullptr;
  QLineEdit* editActionName = nullptr;
  QPushButton* btnEditAction = nullptr;
  QGroupBox* gbTiming = nullptr;
  QSpinBox* spinTime = nullptr;
  QRadioButton* rbFromBeginning = nullptr;
  QRadioButton* rbFromMiddle = nullptr;
  QRadioButton* rbFromEnd = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  QWidget* CreateTrackGroup();
  QWidget* CreateActionList();
  QWidget* CreateActionGroup();
  QWidget* CreateTimingGroup();
  void FillList();
  void SelectionChanged();
  void ShowAction();
  void UpdateControls();
  void RepaintRow(TTrackAction& Action);

  std::unique_ptr<TEventTrack> FEventTrack;
  TTrackAction* FTrackAction = nullptr;
  TTimeCodeObj FTimeCode;  // offsets are counted at 30 frames per second
  QButtonGroup* FReferences = nullptr;
  bool FShowing = false;  // while the controls are filled from the model, their changes are not edits
};
