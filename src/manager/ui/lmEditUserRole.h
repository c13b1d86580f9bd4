// The editor of a user role: its name, description and the four rights.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>

#include "lmManagerModel.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

class TfrmEditUserRole : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmEditUserRole(QWidget* Parent);

  void Load(const TUserRole& Role, bool NewRole);
  void Save(TUserRole& Role) const;

  QLineEdit* editName = nullptr;
  QLineEdit* editDescription = nullptr;
  QCheckBox* cbTrim = nullptr;
  QCheckBox* cbDelete = nullptr;
  QCheckBox* cbSync = nullptr;
  QCheckBox* cbAdmin = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  void UpdateControls();
};
