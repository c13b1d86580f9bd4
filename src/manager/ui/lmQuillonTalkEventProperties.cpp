/*
 * Builds a modal, always-on-top dialog for a message event: a board list, an editable message box
 * seeded with command templates, and play-direction radio buttons. Load lists the boards, selects
 * the event's board and sets the text; Save reads board, message and direction back.
 * EditQuillonTalkEvent points the event's FEditor at the dialog only while exec runs and saves
 * only on OK. The dialog is centred on the screen each time it is shown.
 */
#include "lmQuillonTalkEventProperties.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "lmDialogTools.h"

namespace {

// Boards are offered as 0 to 99 in the item data and shown as 1 to 100.
constexpr int BoardCount = 100;

}  // namespace

const QStringList& TfrmQuillonTalkEvent::MessageTemplates() {
  // Built once on first use and shared by every dialog afterwards.
  static const QStringList Templates = {
      QStringLiteral("CLFB [channel]:[layer]"),
      QStringLiteral("CLRA"),
      QStringLiteral("CUE [takeid]:[channel]:[layer]"),
      QStringLiteral("CORVANEKEY[takeid]:[keyname]:[newvalue]"),
      QStringLiteral("DOWN"),
      QStringLiteral("FOCUS [takeid]"),
      QStringLiteral("GPI [gpi num]"),
      QStringLiteral("LAYEROFF [channel]:[layer]"),
      QStringLiteral("NEXT"),
      QStringLiteral("READ"),
      QStringLiteral("RESUME [channel]:[layer]"),
      QStringLiteral("SEQI [takeid]:[layer]"),
      QStringLiteral("SEQO [takeid]"),
      QStringLiteral("SWAP [channel]"),
      QStringLiteral("TAKE [takeid]:[channel]:[layer]"),
      QStringLiteral("TEMPLATEDATA [takeid]:[objectname]:[newvalue]"),
      QStringLiteral("UNCUE [takeid]"),
      QStringLiteral("UNCUEALL"),
      QStringLiteral("UP"),
      QStringLiteral("UPNEXT [takeid]"),
  };
  return Templates;
}

TfrmQuillonTalkEvent::TfrmQuillonTalkEvent(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmQuillonTalkEvent"));
  setWindowTitle(QStringLiteral("QuillonTalk Event Properties"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* Layout = new QVBoxLayout(this);
  auto* Properties = new QGroupBox(QStringLiteral("Properties"), this);
  auto* Form = new QFormLayout(Properties);
  cbBoard = new QComboBox(Properties);
  cbBoard->setObjectName(QStringLiteral("cbBoard"));
  editMessage = new QComboBox(Properties);
  editMessage->setObjectName(QStringLiteral("editMessage"));
  editMessage->setEditable(true);
  // A typed message is not added to the list, so only the templates remain as items.
  editMessage->setInsertPolicy(QComboBox::NoInsert);
  editMessage->addItems(MessageTemplates());
  editMessage->setMinimumWidth(340);
  Form->addRow(QStringLiteral("GPI Board:"), cbBoard);
  Form->addRow(QStringLiteral("Quillontalk Msg:"), editMessage);
  Layout->addWidget(Properties);
  // The helper creates the radio buttons; their pointers are kept so Load and Save can rebuild a
  // helper around the same buttons.
  TDirectionButtons Directions;
  Layout->addWidget(Directions.Create(this));
  rbBothDirections = Directions.Both;
  rbLeft = Directions.Left;
  rbRight = Directions.Right;
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  // OK is always enabled: any message, even an empty one, is accepted.
  btnOK->setEnabled(true);
  FixDialogSize(this);
}

void TfrmQuillonTalkEvent::Load(const TDirectorQuillontalkEvent& Event) {
  // Cleared first so a second Load does not list the boards twice.
  cbBoard->clear();
  // Item data is the zero-based board and the text is one-based: data 0 is shown as "GPI Board 1".
  for (int I = 0; I < BoardCount; ++I) cbBoard->addItem(QStringLiteral("GPI Board %1").arg(I + 1), I);
  // A board outside 0..99, such as 150, gets its own entry "GPI Board 151" at the end, so it stays
  // selected and Save writes it back unchanged. The cast does the plus one in 64 bits.
  if (cbBoard->findData(Event.FBoard) < 0)
    cbBoard->addItem(QStringLiteral("GPI Board %1").arg(static_cast<qint64>(Event.FBoard) + 1), Event.FBoard);
  cbBoard->setCurrentIndex(cbBoard->findData(Event.FBoard));
  // The text is set directly, so a message that matches no template is kept as it is.
  editMessage->setEditText(ToQ(Event.FMessage));
  TDirectionButtons{rbBothDirections, rbLeft, rbRight}.Show(Event.FExecuteDirections);
}

void TfrmQuillonTalkEvent::Save(TDirectorQuillontalkEvent& Event) const {
  Event.FExecuteDirections = static_cast<TExecuteDirections>(TDirectionButtons{rbBothDirections, rbLeft, rbRight}.Checked());
  // Reads the zero-based board from the item data, not from the one-based label.
  Event.FBoard = cbBoard->currentData().toInt();
  // For an editable box, currentText is the edited text, not necessarily a template.
  Event.FMessage = FromQ(editMessage->currentText());
}

void TfrmQuillonTalkEvent::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Centred after the base class has shown the dialog, on every show.
  CentreOnScreen(this);
}

bool EditQuillonTalkEvent(QWidget* Parent, TDirectorQuillontalkEvent& Event) {
  TfrmQuillonTalkEvent Form(Parent);
  Form.Load(Event);
  // The event knows its open dialog only while the dialog exists.
  Event.FEditor = &Form;
  const bool Accepted = Form.exec() == QDialog::Accepted;
  // The dialog is destroyed on return, so the pointer is cleared before anything else follows.
  Event.FEditor = nullptr;
  // Cancel leaves the event's fields as they were; only FEditor has been set and then cleared.
  if (Accepted) Form.Save(Event);
  return Accepted;
}
