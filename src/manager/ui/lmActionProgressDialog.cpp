/*
 * A non-modal progress window for deleting clips: a status line, a clips bar and a subclips bar,
 * each bar with a count label, and one button. The button reads Cancel until SetActionDone(true)
 * turns it into OK. The button, the close box and reject() all end in closeEvent. It hides the
 * window, calls FOnCancel only while the action is not done, then calls FOnFormClosed, both with
 * the GUID given at construction, and schedules the dialog's deletion.
 */
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "lmDialogTools.h"
#include "lmManagerDialogs.h"

TActionProgressDialog::TActionProgressDialog(QWidget* Parent, const std::string& GUID)
    : QDialog(Parent), FGUID(GUID) {
  setObjectName(QStringLiteral("ActionProgressDialog"));
  setWindowTitle(QStringLiteral("Delete Clips"));
  setModal(false);
  auto* Layout = new QVBoxLayout(this);
  auto* Grid = new QGridLayout;
  auto NewLabel = [this](const char* Name, const char* Text) {
    auto* Label = new QLabel(QString::fromLatin1(Text), this);
    Label->setObjectName(QString::fromLatin1(Name));
    return Label;
  };
  auto NewBar = [this](const char* Name) {
    auto* Bar = new QProgressBar(this);
    Bar->setObjectName(QString::fromLatin1(Name));
    // A range of 0..1 at value 0 draws an empty bar until a real range is set.
    Bar->setRange(0, 1);
    Bar->setValue(0);
    Bar->setTextVisible(false);
    Bar->setMinimumWidth(260);
    return Bar;
  };
  lblStatus = NewLabel("lblStatus", "Delete Pending...");
  pbClips = NewBar("pbClips");
  lblClips = NewLabel("lblClips", "None");
  pbSubClips = NewBar("pbSubClips");
  lblSubClips = NewLabel("lblSubClips", "None");
  Grid->addWidget(new QLabel(QStringLiteral("Status:"), this), 0, 0);
  Grid->addWidget(lblStatus, 0, 1, 1, 2);
  Grid->addWidget(new QLabel(QStringLiteral("Clips:"), this), 1, 0);
  Grid->addWidget(pbClips, 1, 1);
  Grid->addWidget(lblClips, 1, 2);
  Grid->addWidget(new QLabel(QStringLiteral("Sub Clips:"), this), 2, 0);
  Grid->addWidget(pbSubClips, 2, 1);
  Grid->addWidget(lblSubClips, 2, 2);
  // Room for "123456 of 123456" without the dialog growing as the numbers do.
  Grid->setColumnMinimumWidth(2, fontMetrics().horizontalAdvance(QStringLiteral("000000 of 000000")) + 8);
  Layout->addLayout(Grid);
  auto* Row = new QHBoxLayout;
  Row->addStretch(1);
  btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  Row->addWidget(btnCancel);
  Row->addStretch(1);
  Layout->addLayout(Row);
  FixDialogSize(this);
  // Routing the button through close() lets closeEvent decide between cancelling and just closing.
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
}

void TActionProgressDialog::SetActionDone(bool Value) {
  FActionDone = Value;
  btnCancel->setText(Value ? QStringLiteral("&OK") : QStringLiteral("&Cancel"));
}

void TActionProgressDialog::closeEvent(QCloseEvent* Event) {
  Event->accept();
  // The button and the close box can both arrive while the callbacks run; close only once.
  if (FClosing) return;
  FClosing = true;
  hide();
  // Once SetActionDone(true) has run, closing reports no cancel, only the close.
  if (!FActionDone && FOnCancel) FOnCancel(this, FGUID);
  if (FOnFormClosed) FOnFormClosed(this, FGUID);
  // The dialog is deleted after control returns to the event loop, so the callbacks must not keep
  // the pointer they are given.
  deleteLater();
}

// Escape calls reject(), which would only hide a QDialog; sending it to close() runs the same
// callbacks as the button.
void TActionProgressDialog::reject() { close(); }

// The dialog is declared with the other openers, in a header without a source of its own.
#include "moc_lmManagerDialogs.cpp"
