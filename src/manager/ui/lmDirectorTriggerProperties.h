// The property dialog of a scene trigger: which Tessarin sequence and scene, what to do with it, on which
// framebuffer, and from which play direction the trigger runs.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>

#include "lmTessarinTriggerEvent.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

class TfrmDirectorTriggerProperties : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmDirectorTriggerProperties(QWidget* Parent);

  void Load(const TDirectorTriggerEvent& Event);
  // A framebuffer value the list does not offer stays as the event had it.
  void Save(TDirectorTriggerEvent& Event) const;

  QCheckBox* cbThisScene = nullptr;
  QLabel* lblSceneName = nullptr;
  QLineEdit* editSceneName = nullptr;
  QLineEdit* editTessarin = nullptr;
  QRadioButton* rbPlay = nullptr;
  QRadioButton* rbPlayReverse = nullptr;
  QRadioButton* rbPause = nullptr;
  QRadioButton* rbStop = nullptr;
  QRadioButton* rbPlayRange = nullptr;
  QSpinBox* spinStart = nullptr;
  QSpinBox* spinEnd = nullptr;
  QLabel* lblFramebuffer = nullptr;
  QComboBox* cbFramebuffer = nullptr;
  QRadioButton* rbBothDirections = nullptr;
  QRadioButton* rbLeft = nullptr;
  QRadioButton* rbRight = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void UpdateControls();

  QButtonGroup* FActions = nullptr;
};

// Runs the dialog modally on Event; true on OK with the values written into it.
bool EditDirectorTrigger(QWidget* Parent, TDirectorTriggerEvent& Event);
