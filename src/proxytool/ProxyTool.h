// The proxy generator's window: a storage folder, a start and a stop button, one row per running transcode
// and the overall progress.
#pragma once

#include <QWidget>
#include <memory>

#include "lmProxyThreadPool.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;

// Thread safety: a GUI object, used on the GUI thread only. The pool's update callback runs on its workers
// and only posts an event to the window.
class TfrmProxyTool : public QWidget {
 public:
  // The event the pool's workers post when something visible changed.
  static const int WM_POOL_UPDATE;
  // Where the storage folder is looked for when no setting names one: the server's default.
  static const char* const DefaultStorageFolder;

  explicit TfrmProxyTool(QWidget* Parent = nullptr);
  ~TfrmProxyTool() override;

  // The pool of the running generation, or null (for tests).
  TProxyPool* Pool() const { return FPool.get(); }

 protected:
  bool event(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void BuildControls();
  void LoadSettings();
  void SaveSettings();
  void Generate();
  void Stop();
  void ChooseStorage();
  void Refresh();

  std::unique_ptr<TProxyPool> FPool;
  QPushButton* btnGenerate;
  QPushButton* btnStop;
  QCheckBox* cbForceAll;
  QSpinBox* SpinThreads;
  QLineEdit* editStorage;
  QPushButton* btnStoragePath;
  QTreeWidget* StatusTree;
  QLabel* lblCompleted;
  QProgressBar* ProgressBar;
  QTimer* Timer1;
  QString FFFmpeg;  // "config/ffmpeg": ffmpeg's path; empty: "ffmpeg" on PATH
};
