/*
 * Builds and runs the property dialog of a director trigger event. Load copies the event's fields
 * into the controls and Save copies them back. UpdateControls enables the scene, framebuffer and
 * range controls from the scene check box and the chosen action, and it runs on every toggle.
 * EditDirectorTrigger ties these together: load, show modally, then save only when the user
 * accepts.
 */
#include "lmDirectorTriggerProperties.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <limits>

#include "lmDialogTools.h"

namespace {

constexpr int FramebufferCount = 100;

}  // namespace

TfrmDirectorTriggerProperties::TfrmDirectorTriggerProperties(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmDirectorTriggerProperties"));
  setWindowTitle(QStringLiteral("Trigger Event Properties"));
  // Keeps the dialog above other windows while it is open.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* Layout = new QVBoxLayout(this);
  auto* Properties = new QGroupBox(QStringLiteral("Properties"), this);
  auto* Grid = new QGridLayout(Properties);

  cbThisScene = new QCheckBox(QStringLiteral("Trigger in this scene only"), Properties);
  cbThisScene->setObjectName(QStringLiteral("cbThisScene"));
  // The manager edits triggers away from any scene, so the flag is shown and kept but not changed here.
  cbThisScene->setEnabled(false);
  Grid->addWidget(cbThisScene, 0, 0, 1, 2);

  lblSceneName = new QLabel(QStringLiteral("Scene Name:"), Properties);
  editSceneName = new QLineEdit(Properties);
  editSceneName->setObjectName(QStringLiteral("editSceneName"));
  editSceneName->setMinimumWidth(260);
  Grid->addWidget(lblSceneName, 1, 0);
  Grid->addWidget(editSceneName, 1, 1);
  editTessarin = new QLineEdit(Properties);
  editTessarin->setObjectName(QStringLiteral("editTessarin"));
  Grid->addWidget(new QLabel(QStringLiteral("Tessarin:"), Properties), 2, 0);
  Grid->addWidget(editTessarin, 2, 1);

  auto* ActionBox = new QWidget(Properties);
  auto* ActionGrid = new QGridLayout(ActionBox);
  ActionGrid->setContentsMargins(0, 0, 0, 0);
  FActions = new QButtonGroup(this);
  // Each button's id in the group is its TTriggerAction value, so checkedId() gives the action
  // directly. It gives -1 when no button is checked.
  auto NewRadio = [&](const char* Name, const char* Caption, TTriggerAction Action) {
    auto* Button = new QRadioButton(QString::fromLatin1(Caption), ActionBox);
    Button->setObjectName(QString::fromLatin1(Name));
    FActions->addButton(Button, Action);
    return Button;
  };
  rbPlay = NewRadio("rbPlay", "Play", taPlay);
  rbPlayReverse = NewRadio("rbPlayReverse", "Play Reverse", taPlayReverse);
  rbPause = NewRadio("rbPause", "Pause", taPause);
  rbStop = NewRadio("rbStop", "Stop", taStop);
  rbPlayRange = NewRadio("rbPlayRange", "Play Range:", taPlayRange);
  auto NewSpin = [ActionBox](const char* Name) {
    auto* Spin = new QSpinBox(ActionBox);
    Spin->setObjectName(QString::fromLatin1(Name));
    // The full int range means QSpinBox never clamps a stored range bound when Load sets it.
    Spin->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    Spin->setMinimumWidth(90);
    return Spin;
  };
  spinStart = NewSpin("spinStart");
  spinEnd = NewSpin("spinEnd");
  ActionGrid->addWidget(rbPlay, 0, 0);
  ActionGrid->addWidget(rbPlayReverse, 0, 1);
  ActionGrid->addWidget(rbPause, 0, 2);
  ActionGrid->addWidget(rbStop, 0, 3);
  auto* Range = new QHBoxLayout;
  Range->addWidget(rbPlayRange);
  Range->addWidget(spinStart);
  Range->addWidget(new QLabel(QStringLiteral("to"), ActionBox));
  Range->addWidget(spinEnd);
  Range->addStretch(1);
  ActionGrid->addLayout(Range, 1, 0, 1, 4);
  Grid->addWidget(new QLabel(QStringLiteral("Action:"), Properties), 3, 0, Qt::AlignTop);
  Grid->addWidget(ActionBox, 3, 1);

  lblFramebuffer = new QLabel(QStringLiteral("Framebuffer:"), Properties);
  cbFramebuffer = new QComboBox(Properties);
  cbFramebuffer->setObjectName(QStringLiteral("cbFramebuffer"));
  // Each item carries its framebuffer number as item data, so Load finds an item by value and Save
  // reads the value back.
  cbFramebuffer->addItem(QStringLiteral("<any>"), TDirectorTriggerEvent::AnyFramebuffer);
  cbFramebuffer->addItem(QStringLiteral("<current>"), TDirectorTriggerEvent::CurrentFramebuffer);
  // Item data counts from 0 while captions count from 1: "Framebuffer 1" stores 0.
  for (int I = 0; I < FramebufferCount; ++I) cbFramebuffer->addItem(QStringLiteral("Framebuffer %1").arg(I + 1), I);
  Grid->addWidget(lblFramebuffer, 4, 0);
  Grid->addWidget(cbFramebuffer, 4, 1, Qt::AlignLeft);
  Layout->addWidget(Properties);

  // The group is created here and then dropped; only its three button pointers are kept as
  // members, and Load and Save build a new TDirectionButtons around them.
  TDirectionButtons Directions;
  Layout->addWidget(Directions.Create(this));
  rbBothDirections = Directions.Both;
  rbLeft = Directions.Left;
  rbRight = Directions.Right;
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  // AddOkCancelRow leaves OK disabled. It is enabled at once here, so the event can be accepted
  // without any edit.
  btnOK->setEnabled(true);
  // This must come after every widget is in Layout, since the fixed size follows the layout's size
  // hint.
  FixDialogSize(this);

  connect(cbThisScene, &QCheckBox::toggled, this, [this] { UpdateControls(); });
  connect(FActions, &QButtonGroup::idToggled, this, [this] { UpdateControls(); });
}

void TfrmDirectorTriggerProperties::Load(const TDirectorTriggerEvent& Event) {
  cbThisScene->setChecked(Event.FThisScene);
  editSceneName->setText(ToQ(Event.FSceneName));
  editTessarin->setText(ToQ(Event.FTessarinName));
  // An action with no matching button leaves the current choice checked.
  if (QAbstractButton* Button = FActions->button(Event.FAction)) Button->setChecked(true);
  spinStart->setValue(Event.FRangeStart);
  spinEnd->setValue(Event.FRangeEnd);
  // A framebuffer value with no matching item gives index -1. Save then leaves FFramebuffer as it
  // was.
  cbFramebuffer->setCurrentIndex(cbFramebuffer->findData(Event.FFramebuffer));
  TDirectionButtons{rbBothDirections, rbLeft, rbRight}.Show(Event.FExecuteDirections);
  // Called explicitly because setChecked to a value the control already holds emits no toggled
  // signal, so the connected update would not run.
  UpdateControls();
}

void TfrmDirectorTriggerProperties::Save(TDirectorTriggerEvent& Event) const {
  Event.FExecuteDirections = static_cast<TExecuteDirections>(TDirectionButtons{rbBothDirections, rbLeft, rbRight}.Checked());
  Event.FTessarinName = FromQ(editTessarin->text());
  Event.FSceneName = FromQ(editSceneName->text());
  const int Action = FActions->checkedId();
  if (Action >= taPlay && Action <= taPlayReverse) Event.FAction = static_cast<TTriggerAction>(Action);
  Event.FRangeStart = spinStart->value();
  Event.FRangeEnd = spinEnd->value();
  // Only a selected item is written back.
  if (cbFramebuffer->currentIndex() >= 0) Event.FFramebuffer = cbFramebuffer->currentData().toInt();
  Event.FThisScene = cbThisScene->isChecked();
}

// When the trigger is limited to this scene, the scene name and framebuffer controls are disabled.
// The range spins are enabled only while "Play Range:" is chosen.
void TfrmDirectorTriggerProperties::UpdateControls() {
  const bool AnyScene = !cbThisScene->isChecked();
  lblSceneName->setEnabled(AnyScene);
  editSceneName->setEnabled(AnyScene);
  lblFramebuffer->setEnabled(AnyScene);
  cbFramebuffer->setEnabled(AnyScene);
  const bool Range = rbPlayRange->isChecked();
  spinStart->setEnabled(Range);
  spinEnd->setEnabled(Range);
}

void TfrmDirectorTriggerProperties::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  CentreOnScreen(this);
}

// Form lives on the stack for the modal run. Cancelling leaves Event untouched, since Save runs
// only on acceptance.
bool EditDirectorTrigger(QWidget* Parent, TDirectorTriggerEvent& Event) {
  TfrmDirectorTriggerProperties Form(Parent);
  Form.Load(Event);
  // The event knows its open dialog only while the dialog exists.
  Event.FEditor = &Form;
  const bool Accepted = Form.exec() == QDialog::Accepted;
  // Cleared before Save and before Form is destroyed, so the event never keeps a pointer to a
  // dialog that no longer exists.
  Event.FEditor = nullptr;
  if (Accepted) Form.Save(Event);
  return Accepted;
}
