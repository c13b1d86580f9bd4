/*
 * Builds the parts the manager's dialogs share: the OK/Cancel row, a fixed size, centring on the
 * screen and the three play-direction radio buttons. TDirectionButtons either builds its buttons
 * through Create or is filled with existing ones, then maps the direction bit mask to a checked
 * button (Show) and back (Checked).
 */
#include "lmDialogTools.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>

// Ok starts disabled, so each dialog must enable it itself. With ConnectOk false, OK is not wired
// to accept, which leaves the caller free to check the input first.
void AddOkCancelRow(QDialog* Dialog, QBoxLayout* Layout, QPushButton*& Ok, QPushButton*& Cancel,
                    bool ConnectOk) {
  auto* Row = new QHBoxLayout;
  Row->addStretch(1);
  Ok = new QPushButton(QStringLiteral("&OK"), Dialog);
  Ok->setObjectName(QStringLiteral("btnOK"));
  Ok->setDefault(true);
  Ok->setEnabled(false);
  Cancel = new QPushButton(QStringLiteral("&Cancel"), Dialog);
  Cancel->setObjectName(QStringLiteral("btnCancel"));
  Row->addWidget(Ok);
  Row->addWidget(Cancel);
  Layout->addLayout(Row);
  if (ConnectOk) QObject::connect(Ok, &QPushButton::clicked, Dialog, &QDialog::accept);
  QObject::connect(Cancel, &QPushButton::clicked, Dialog, &QDialog::reject);
}

// Dialog must already have its layout, because Dialog->layout() is used without a null check.
void FixDialogSize(QDialog* Dialog) {
  Dialog->layout()->setSizeConstraint(QLayout::SetFixedSize);
  Dialog->setSizeGripEnabled(false);
}

#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QScreen>

// Moves the whole frame, title bar included, to the centre of the screen's available area; a
// widget with no screen stays where it is.
void CentreOnScreen(QWidget* Widget) {
  QScreen* Screen = Widget->screen();
  if (Screen == nullptr) return;
  QRect Frame = Widget->frameGeometry();
  Frame.moveCenter(Screen->availableGeometry().center());
  Widget->move(Frame.topLeft());
}

QWidget* TDirectionButtons::Create(QWidget* Parent) {
  auto* Box = new QGroupBox(QStringLiteral("Execute when activated from play direction:"), Parent);
  auto* Layout = new QHBoxLayout(Box);
  Both = new QRadioButton(QStringLiteral("Left && Right"), Box);
  Both->setObjectName(QStringLiteral("rbBothDirections"));
  Left = new QRadioButton(QStringLiteral("Left"), Box);
  Left->setObjectName(QStringLiteral("rbLeft"));
  Right = new QRadioButton(QStringLiteral("Right"), Box);
  Right->setObjectName(QStringLiteral("rbRight"));
  Layout->addWidget(Both);
  Layout->addWidget(Left);
  Layout->addWidget(Right);
  Layout->addStretch(1);
  return Box;
}

// Bit 1 is forward and bit 2 backward. For example, 5 & 3 = 1 checks Left, and 0 falls through to
// Right.
void TDirectionButtons::Show(int Directions) {
  if ((Directions & 3) == 3)
    Both->setChecked(true);
  else if (Directions & 1)
    Left->setChecked(true);
  else
    Right->setChecked(true);
}

// When no button is checked this returns 2.
int TDirectionButtons::Checked() const {
  if (Both->isChecked()) return 3;
  return Left->isChecked() ? 1 : 2;
}
