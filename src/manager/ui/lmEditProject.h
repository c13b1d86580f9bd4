// The editor of a project's name.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>

#include "lmManagerModel.h"

class QLineEdit;
class QPushButton;

class TfrmProject : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmProject(QWidget* Parent);

  // A new project starts with the name "Project".
  void Load(const TProject& Project, bool NewProject);
  void Save(TProject& Project) const;

  QLineEdit* editName = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  void UpdateControls();
};
