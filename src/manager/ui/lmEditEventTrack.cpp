/*
 * Edits a working copy of an event track: the track's name and description, its actions in a
 * two-column tree, and the name, time offset and reference point of the selected action. Load
 * copies the track into FEventTrack. FillList rebuilds the rows, with each row holding a pointer
 * to its action and each action holding its row in FNode. A selection change points FTrackAction
 * at the chosen action, and ShowAction fills the right-hand controls while FShowing is raised so
 * their change signals do not write back. Control edits go straight into the working copy.
 * EditEventTrack copies it to the caller's track only on OK.
 */
#include "lmEditEventTrack.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <limits>

#include "lmDialogTools.h"
#include "lmDirectorTriggerProperties.h"
#include "lmManagerDialogs.h"
#include "lmQuillonTalkEventProperties.h"

namespace {

// The pointer refers to an action owned by FEventTrack; FillList rebuilds every row after each add
// or delete, so rows are not kept across those changes.
constexpr int ActionRole = Qt::UserRole;  // item data: the TTrackAction* the row shows

// Every type other than detTriggerEvent is labelled "Quillontalk".
QString TypeText(TDirectorEventType Type) {
  return Type == detTriggerEvent ? QStringLiteral("Trigger") : QStringLiteral("Quillontalk");
}

}  // namespace

// FEventTrack starts as an empty track, so EventTrack() and the change handlers have an object
// even before Load is called.
TfrmEventTrack::TfrmEventTrack(QWidget* Parent) : QDialog(Parent), FEventTrack(std::make_unique<TEventTrack>()) {
  setObjectName(QStringLiteral("frmEventTrack"));
  FTimeCode.SetFramesPerSecond(30);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(CreateTrackGroup());
  auto* Middle = new QHBoxLayout;
  Middle->addWidget(CreateActionList(), 1);
  auto* Right = new QVBoxLayout;
  Right->addWidget(CreateActionGroup());
  Right->addWidget(CreateTimingGroup());
  Right->addStretch(1);
  Middle->addLayout(Right);
  Layout->addLayout(Middle, 1);
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  // The dialog cannot be resized, and this size does not grow with the layout's minimum.
  setFixedSize(744, 513);
}

QWidget* TfrmEventTrack::CreateTrackGroup() {
  auto* Group = new QGroupBox(QStringLiteral("Track Properties"), this);
  auto* Form = new QFormLayout(Group);
  editName = new QLineEdit(Group);
  editName->setObjectName(QStringLiteral("editName"));
  // QLineEdit cuts longer text at the limit, including text set by Load. The cut happens while
  // FShowing is raised, so a longer stored name stays whole in the model until the user edits the
  // box.
  editName->setMaxLength(195);
  editDesc = new QLineEdit(Group);
  editDesc->setObjectName(QStringLiteral("editDesc"));
  editDesc->setMaxLength(1000);
  Form->addRow(QStringLiteral("Name:"), editName);
  Form->addRow(QStringLiteral("Description:"), editDesc);
  // Name edits go straight into the working copy and recheck the OK button; the FShowing guard
  // keeps Load's setText from counting as an edit.
  connect(editName, &QLineEdit::textChanged, this, [this](const QString& Text) {
    if (FShowing) return;
    FEventTrack->FName = FromQ(Text);
    UpdateControls();
  });
  connect(editDesc, &QLineEdit::textChanged, this, [this](const QString& Text) {
    // The description has no effect on OK, so UpdateControls is not needed here.
    if (!FShowing) FEventTrack->FDescription = FromQ(Text);
  });
  return Group;
}

QWidget* TfrmEventTrack::CreateActionList() {
  auto* Panel = new QWidget(this);
  auto* Layout = new QVBoxLayout(Panel);
  Layout->setContentsMargins(0, 0, 0, 0);
  ActionTree = new QTreeWidget(Panel);
  ActionTree->setObjectName(QStringLiteral("ActionTree"));
  ActionTree->setColumnCount(2);
  ActionTree->setHeaderLabels({QStringLiteral("Actions"), QStringLiteral("Type")});
  ActionTree->setRootIsDecorated(false);
  ActionTree->setSelectionMode(QAbstractItemView::SingleSelection);
  // Column 0 takes the spare width and column 1 fits its type text.
  ActionTree->header()->setStretchLastSection(false);
  ActionTree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  ActionTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  Layout->addWidget(ActionTree, 1);

  auto* Buttons = new QHBoxLayout;
  btnAddAction = new QPushButton(QStringLiteral("Add Action"), Panel);
  btnAddAction->setObjectName(QStringLiteral("btnAddAction"));
  // Parented to the button, the menu is destroyed with it; setMenu makes the button open the menu.
  mnuAddAction = new QMenu(btnAddAction);
  mnuAddAction->setObjectName(QStringLiteral("mnuAddAction"));
  QAction* AddMessage = mnuAddAction->addAction(QStringLiteral("Quillontalk Event..."));
  AddMessage->setObjectName(QStringLiteral("actionAddQuillontalk"));
  QAction* AddTrigger = mnuAddAction->addAction(QStringLiteral("Tessarin Trigger..."));
  AddTrigger->setObjectName(QStringLiteral("actionAddTrigger"));
  btnAddAction->setMenu(mnuAddAction);
  btnDelete = new QPushButton(QStringLiteral("Delete..."), Panel);
  btnDelete->setObjectName(QStringLiteral("btnDelete"));
  Buttons->addWidget(btnAddAction);
  Buttons->addWidget(btnDelete);
  Buttons->addStretch(1);
  Layout->addLayout(Buttons);

  connect(AddMessage, &QAction::triggered, this, [this] { AddAction(detQuillontalkEvent); });
  connect(AddTrigger, &QAction::triggered, this, [this] { AddAction(detTriggerEvent); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { DeleteSelectedAction(); });
  connect(ActionTree, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
  // The double-click also selects the row first, so EditSelectedAction finds FTrackAction already
  // pointing at that row's action.
  connect(ActionTree, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedAction(); });
  return Panel;
}

QWidget* TfrmEventTrack::CreateActionGroup() {
  gbActionProperties = new QGroupBox(QStringLiteral("Action Properties"), this);
  auto* Layout = new QVBoxLayout(gbActionProperties);
  auto* Form = new QFormLayout;
  editActionName = new QLineEdit(gbActionProperties);
  editActionName->setObjectName(QStringLiteral("editActionName"));
  editActionName->setMaxLength(200);
  editActionName->setMinimumWidth(220);
  Form->addRow(QStringLiteral("Name:"), editActionName);
  Layout->addLayout(Form);
  btnEditAction = new QPushButton(QStringLiteral("Edit Action..."), gbActionProperties);
  btnEditAction->setObjectName(QStringLiteral("btnEditAction"));
  Layout->addWidget(btnEditAction, 0, Qt::AlignRight);
  // A rename changes the action and only its own row's text, so the list is not rebuilt and the
  // selection stays.
  connect(editActionName, &QLineEdit::textChanged, this, [this](const QString& Text) {
    if (FShowing || FTrackAction == nullptr) return;
    FTrackAction->SetName(FromQ(Text));
    RepaintRow(*FTrackAction);
  });
  connect(btnEditAction, &QPushButton::clicked, this, [this] { EditSelectedAction(); });
  return gbActionProperties;
}

QWidget* TfrmEventTrack::CreateTimingGroup() {
  gbTiming = new QGroupBox(QStringLiteral("Timing Options"), this);
  auto* Form = new QFormLayout(gbTiming);
  auto* Offset = new QHBoxLayout;
  spinTime = new QSpinBox(gbTiming);
  spinTime->setObjectName(QStringLiteral("spinTime"));
  // The full int range lets any stored offset, negative ones included, be shown without QSpinBox
  // clamping it on setValue.
  spinTime->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  spinTime->setMinimumWidth(110);
  Offset->addWidget(spinTime);
  Offset->addWidget(new QLabel(QStringLiteral("frames"), gbTiming));
  Offset->addStretch(1);
  Form->addRow(QStringLiteral("Time Offset:"), Offset);
  auto* References = new QVBoxLayout;
  FReferences = new QButtonGroup(this);
  // Each button's ID in the group is its TTimingReference value, so ShowAction can find a button
  // by reference and idClicked returns the enum.
  auto NewRadio = [&](const char* Name, const char* Caption, TTimingReference Reference) {
    auto* Button = new QRadioButton(QString::fromLatin1(Caption), gbTiming);
    Button->setObjectName(QString::fromLatin1(Name));
    FReferences->addButton(Button, Reference);
    References->addWidget(Button);
    return Button;
  };
  rbFromBeginning = NewRadio("rbFromBeginning", "From Beginning", trFromBeginning);
  rbFromMiddle = NewRadio("rbFromMiddle", "From Middle", trFromMiddle);
  rbFromEnd = NewRadio("rbFromEnd", "From End", trFromEnd);
  Form->addRow(QStringLiteral("Reference Point:"), References);
  connect(spinTime, &QSpinBox::valueChanged, this, [this](int Value) {
    if (!FShowing && FTrackAction != nullptr) FTrackAction->FTimingOffset = Value;
  });
  // idClicked fires only on user clicks, not on ShowAction's setChecked, so this handler needs no
  // FShowing check.
  connect(FReferences, &QButtonGroup::idClicked, this, [this](int Reference) {
    if (FTrackAction != nullptr) FTrackAction->FTimingReference = static_cast<TTimingReference>(Reference);
  });
  return gbTiming;
}

// The previous working copy is destroyed here; FTrackAction is brought up to date by the selection
// change that follows, and nothing in between reads it.
void TfrmEventTrack::Load(const TEventTrack* Track) {
  FEventTrack = std::make_unique<TEventTrack>();
  if (Track != nullptr) {
    setWindowTitle(QStringLiteral("Edit Event Track..."));
    FEventTrack->Assign(*Track);
  } else {
    setWindowTitle(QStringLiteral("New Event Track..."));
    FEventTrack->FName = "Event Track";
  }
  // Raised around both setText calls so they neither write back into the track nor run
  // UpdateControls.
  FShowing = true;
  editName->setText(ToQ(FEventTrack->FName));
  editDesc->setText(ToQ(FEventTrack->FDescription));
  FShowing = false;
  FillList();
  // With any actions, the first one is selected and focused. SelectionChanged still runs
  // afterwards so that an empty track clears the action controls and sets the button states.
  if (ActionTree->topLevelItemCount() > 0) {
    SelectAction(0);
    ActionTree->setFocus();
  }
  SelectionChanged();
}

// Signals are blocked so clear() does not report a selection change while the rows are half
// rebuilt. The selection is lost, so every caller reselects and then calls SelectionChanged
// itself.
void TfrmEventTrack::FillList() {
  const QSignalBlocker Blocker(ActionTree);
  ActionTree->clear();
  for (const auto& Action : FEventTrack->FActions) {
    auto* Item = new QTreeWidgetItem(ActionTree, {ToQ(Action->Name()), TypeText(Action->GetType())});
    Item->setData(0, ActionRole, QVariant::fromValue(static_cast<void*>(Action.get())));
    // The back-pointer lets RepaintRow find an action's row without searching the tree.
    Action->FNode = Item;
  }
}

// An index out of range, such as -1 on an empty list, yields no item and changes nothing.
void TfrmEventTrack::SelectAction(int Index) {
  QTreeWidgetItem* Item = ActionTree->topLevelItem(Index);
  if (Item == nullptr) return;
  ActionTree->setCurrentItem(Item);
  Item->setSelected(true);
}

void TfrmEventTrack::SelectionChanged() {
  const QList<QTreeWidgetItem*> Selected = ActionTree->selectedItems();
  // With single selection at most one row is selected, so the front item is the only one.
  FTrackAction = Selected.isEmpty() ? nullptr
                                    : static_cast<TTrackAction*>(Selected.front()->data(0, ActionRole).value<void*>());
  ShowAction();
  UpdateControls();
}

// Raised so the setText and setValue calls below do not write into the action. If the stored
// reference has no button, the previously checked radio stays checked.
void TfrmEventTrack::ShowAction() {
  FShowing = true;
  if (FTrackAction != nullptr) {
    editActionName->setText(ToQ(FTrackAction->Name()));
    spinTime->setValue(FTrackAction->FTimingOffset);
    if (QAbstractButton* Button = FReferences->button(FTrackAction->FTimingReference)) Button->setChecked(true);
  } else {
    editActionName->clear();
    spinTime->setValue(0);
    // An exclusive group cannot be emptied while it is exclusive.
    FReferences->setExclusive(false);
    for (QAbstractButton* Button : FReferences->buttons()) Button->setChecked(false);
    FReferences->setExclusive(true);
  }
  FShowing = false;
}

// OK needs a non-blank track name. The timing group, action name, edit button and delete button
// are enabled only while an action is selected.
void TfrmEventTrack::UpdateControls() {
  btnOK->setEnabled(!IsBlank(editName->text()));
  const bool Selected = FTrackAction != nullptr;
  gbTiming->setEnabled(Selected);
  editActionName->setEnabled(Selected);
  btnEditAction->setEnabled(Selected);
  btnDelete->setEnabled(Selected);
}

void TfrmEventTrack::RepaintRow(TTrackAction& Action) {
  // An action with no row in FNode is skipped.
  if (auto* Item = static_cast<QTreeWidgetItem*>(Action.FNode)) {
    Item->setText(0, ToQ(Action.Name()));
    Item->setText(1, TypeText(Action.GetType()));
  }
}

void TfrmEventTrack::AddAction(TDirectorEventType Type) {
  FEventTrack->AddAction(Type);
  FillList();
  // Selects the last row. SelectionChanged is also called directly, so the controls follow even
  // when no selection signal fires.
  SelectAction(ActionTree->topLevelItemCount() - 1);
  ActionTree->setFocus();
  SelectionChanged();
}

bool TfrmEventTrack::DeleteSelectedAction() {
  if (FTrackAction == nullptr) return false;
  // The default answer is No, so Enter does not delete.
  if (QMessageBox::question(this, windowTitle(), QStringLiteral("Are you sure you want to delete this action?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return false;
  TTrackAction* Doomed = FTrackAction;
  // Cleared before DeleteAction so no control handler can reach the removed action. The rebuilt
  // list has nothing selected, so SelectionChanged leaves the action controls empty.
  FTrackAction = nullptr;
  FEventTrack->DeleteAction(*Doomed);
  FillList();
  ActionTree->clearSelection();
  SelectionChanged();
  return true;
}

bool TfrmEventTrack::EditSelectedAction() {
  if (FTrackAction == nullptr) return false;
  bool Confirmed = false;
  // Picks the property dialog by the event's dynamic type; an event of neither type opens nothing
  // and returns false.
  if (auto* Trigger = dynamic_cast<TDirectorTriggerEvent*>(FTrackAction->FEvent.get()))
    Confirmed = EditDirectorTrigger(this, *Trigger);
  else if (auto* Message = dynamic_cast<TDirectorQuillontalkEvent*>(FTrackAction->FEvent.get()))
    Confirmed = EditQuillonTalkEvent(this, *Message);
  if (Confirmed) {
    // The dialog can change what the action shows, so the row and the right-hand controls are
    // refreshed.
    RepaintRow(*FTrackAction);
    ShowAction();
  }
  return Confirmed;
}

// A new record passes null so the editor starts from the default track. Track is overwritten by
// Assign only on OK; on Cancel it is left as it was.
bool EditEventTrack(QWidget* Parent, TEventTrack& Track, bool NewRecord) {
  TfrmEventTrack Form(Parent);
  Form.Load(NewRecord ? nullptr : &Track);
  if (Form.exec() != QDialog::Accepted) return false;
  Track.Assign(Form.EventTrack());
  return true;
}
