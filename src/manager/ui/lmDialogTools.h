// Small helpers shared by the manager's dialogs: text conversion between the model's UTF-8 strings and Qt,
// and the OK/Cancel row every editor ends with.
//
// Thread safety: GUI thread only.
#pragma once

#include <QString>
#include <string>

class QBoxLayout;
class QDialog;
class QPushButton;
class QRadioButton;
class QWidget;

inline QString ToQ(const std::string& Text) { return QString::fromStdString(Text); }
inline std::string FromQ(const QString& Text) { return Text.toStdString(); }
// True when Text holds nothing but white space.
inline bool IsBlank(const QString& Text) { return Text.trimmed().isEmpty(); }

// Appends the "&OK" (default, disabled at first) and "&Cancel" buttons, right-aligned, to Layout; OK accepts
// and Cancel rejects Dialog unless the caller reconnects them.
void AddOkCancelRow(QDialog* Dialog, QBoxLayout* Layout, QPushButton*& Ok, QPushButton*& Cancel,
                    bool ConnectOk = true);
// Makes Dialog keep the size its layout asks for: the user cannot resize it.
void FixDialogSize(QDialog* Dialog);

// Centres Widget on the screen it is on (the property dialogs open over the playout operator's whole screen,
// not over the editor).
void CentreOnScreen(QWidget* Widget);

// The three play-direction choices of the director events' property dialogs.
struct TDirectionButtons {
  QRadioButton* Both = nullptr;   // "Left && Right": both directions (3)
  QRadioButton* Left = nullptr;   // forward only (1)
  QRadioButton* Right = nullptr;  // backward only (2)

  // A group box "Execute when activated from play direction:" holding the three buttons.
  QWidget* Create(QWidget* Parent);
  // Both directions check the first, else forward alone "Left", else "Right".
  void Show(int Directions);
  int Checked() const;
};
