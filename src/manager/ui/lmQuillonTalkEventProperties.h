// The property dialog of a QuillonTalk message: the GPI board, the command text (with the protocol's
// command templates to start from) and the play directions it runs for.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>
#include <QStringList>

#include "lmTessarinQuillonTalkEvent.h"

class QComboBox;
class QPushButton;
class QRadioButton;

class TfrmQuillonTalkEvent : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmQuillonTalkEvent(QWidget* Parent);

  void Load(const TDirectorQuillontalkEvent& Event);
  void Save(TDirectorQuillontalkEvent& Event) const;

  // The command templates the message box offers, in order.
  static const QStringList& MessageTemplates();

  QComboBox* cbBoard = nullptr;
  QComboBox* editMessage = nullptr;
  QRadioButton* rbBothDirections = nullptr;
  QRadioButton* rbLeft = nullptr;
  QRadioButton* rbRight = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;
};

// Runs the dialog modally on Event; true on OK with the values written into it.
bool EditQuillonTalkEvent(QWidget* Parent, TDirectorQuillontalkEvent& Event);
