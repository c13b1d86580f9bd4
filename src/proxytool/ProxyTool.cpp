/*
 * Runs the proxy generator's window. It builds the controls, restores and saves the user's options
 * and the window position, and drives one TProxyPool at a time. Generate creates the pool on first
 * use, fills its file list from the storage field and starts it; Stop and closing the window
 * destroy the pool, which ends its transcodes. Pool workers never touch widgets: their update
 * callback posts WM_POOL_UPDATE, event() starts the single-shot Timer1, and its timeout calls
 * Refresh on the GUI thread. Refresh redraws the rows and the progress, and drops the pool once
 * every file is done.
 */
#include "ProxyTool.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

// Placed above QEvent::User so it cannot clash with Qt's own event types; event() matches incoming
// events against it.
const int TfrmProxyTool::WM_POOL_UPDATE = QEvent::User + 100;
const char* const TfrmProxyTool::DefaultStorageFolder = "/var/lib/lmvidarc/Storage/";

namespace {

// The per-user settings file: $XDG_CONFIG_HOME/quillon/lmVidarcProxyTool.conf.
QSettings UserSettings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "quillon", "lmVidarcProxyTool");
}

// An empty path stays empty. Callers append folder names such as "Clips" directly, so the
// separator must be there: "/data/st" becomes "/data/st/".
QString WithTrailingSlash(QString Path) {
  if (!Path.isEmpty() && !Path.endsWith('/')) Path += '/';
  return Path;
}

// Formats as mm:ss with the minutes taken modulo 60, so 3725 s gives "02:05". A start time that
// lies after now is clamped to 0 and shows "00:00".
QString ElapsedText(std::chrono::system_clock::time_point Started) {
  const auto Seconds = std::max<int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - Started).count());
  return QString("%1:%2").arg((Seconds / 60) % 60, 2, 10, QChar('0')).arg(Seconds % 60, 2, 10, QChar('0'));
}

}  // namespace

// LoadSettings runs after BuildControls because it writes into the widgets. The first Refresh sets
// the buttons for the state without a pool.
TfrmProxyTool::TfrmProxyTool(QWidget* Parent) : QWidget(Parent) {
  setWindowTitle("Lumora Vidarc Proxy Generator");
  BuildControls();
  setFixedSize(922, 348);
  LoadSettings();
  Refresh();
}

// The pool's workers post events to this window, so the pool is ended first, while the window it
// posts to still exists.
TfrmProxyTool::~TfrmProxyTool() { FPool.reset(); }

void TfrmProxyTool::BuildControls() {
  btnGenerate = new QPushButton("Start Proxy Generation");
  btnGenerate->setObjectName("btnGenerate");
  btnStop = new QPushButton("Stop");
  btnStop->setObjectName("btnStop");
  btnStop->setEnabled(false);

  auto* Options = new QGroupBox("Options");
  cbForceAll = new QCheckBox("Regenerate proxies that already exist");
  cbForceAll->setObjectName("cbForceAll");
  cbForceAll->setToolTip("If unchecked, only missing proxies wil be generated");
  SpinThreads = new QSpinBox;
  SpinThreads->setObjectName("SpinThreads");
  // The upper bound matches the pool size: Generate builds the pool with maximum(), so the spin
  // box can later raise the thread count up to it.
  SpinThreads->setRange(1, 4);
  SpinThreads->setValue(4);
  auto* OptionsLayout = new QHBoxLayout(Options);
  OptionsLayout->addWidget(cbForceAll);
  OptionsLayout->addSpacing(12);
  OptionsLayout->addWidget(new QLabel("Transcode Threads:"));
  OptionsLayout->addWidget(SpinThreads);

  auto* Configuration = new QGroupBox("Configuration");
  editStorage = new QLineEdit(DefaultStorageFolder);
  editStorage->setObjectName("editStorage");
  btnStoragePath = new QPushButton("...");
  btnStoragePath->setObjectName("btnStoragePath");
  btnStoragePath->setFixedWidth(32);
  auto* ConfigurationLayout = new QHBoxLayout(Configuration);
  ConfigurationLayout->addWidget(new QLabel("Path to Storage Folder:"));
  ConfigurationLayout->addWidget(editStorage, 1);
  ConfigurationLayout->addWidget(btnStoragePath);

  StatusTree = new QTreeWidget;
  StatusTree->setObjectName("StatusTree");
  StatusTree->setRootIsDecorated(false);
  StatusTree->setSelectionMode(QAbstractItemView::NoSelection);
  StatusTree->setTextElideMode(Qt::ElideRight);
  StatusTree->setHeaderLabels(
      {"#", "Filename", "Filesize", "FPS", "Elapsed Time", "Frames Completed", "Progress"});
  // The nominal widths, widened where this system's font needs more for a header or "Length unknown"; the
  // file name column gives up what the others take, so that every column stays visible.
  int Widths[] = {40, 424, 100, 48, 100, 110, 80};
  // Example: if "Length unknown" measures 100 px, Needed is 124, which is above the nominal 80.
  // The Progress column then becomes 124 px and the file name column drops from 424 to 380 px.
  const QFontMetrics Metrics(StatusTree->font());
  // Column 1 has an empty entry and is excluded in the loop, so it is only ever narrowed, never
  // widened.
  const char* const Longest[] = {
      "#", "", "Filesize", "FPS", "Elapsed Time", "Frames Completed", "Length unknown"};
  for (int Column = 0; Column < 7; ++Column) {
    const int Needed = Metrics.horizontalAdvance(Longest[Column]) + 24;
    if (Column != 1 && Needed > Widths[Column]) {
      Widths[1] -= Needed - Widths[Column];
      Widths[Column] = Needed;
    }
  }
  for (int Column = 0; Column < 7; ++Column) StatusTree->setColumnWidth(Column, Widths[Column]);
  StatusTree->header()->setStretchLastSection(true);
  StatusTree->headerItem()->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);

  lblCompleted = new QLabel("Not running");
  lblCompleted->setObjectName("lblCompleted");
  lblCompleted->setMinimumWidth(90);
  ProgressBar = new QProgressBar;
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setRange(0, 100);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(80);
  // Because it is single-shot, event() starts it on the first update of a burst and it fires once,
  // so Refresh runs at most about every 80 ms however many updates arrive.
  Timer1->setSingleShot(true);

  auto* Top = new QHBoxLayout;
  Top->addWidget(Options);
  Top->addWidget(Configuration, 1);
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(new QLabel("Active Transcodes:"));
  Buttons->addStretch(1);
  Buttons->addWidget(btnGenerate);
  Buttons->addWidget(btnStop);
  auto* Bottom = new QHBoxLayout;
  Bottom->addWidget(new QLabel("Overall Progress:"));
  Bottom->addWidget(lblCompleted);
  Bottom->addWidget(ProgressBar, 1);
  auto* Main = new QVBoxLayout(this);
  Main->setContentsMargins(6, 6, 6, 6);
  Main->addLayout(Top);
  Main->addLayout(Buttons);
  Main->addWidget(StatusTree, 1);
  Main->addLayout(Bottom);

  connect(btnGenerate, &QPushButton::clicked, this, [this] { Generate(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { Stop(); });
  connect(btnStoragePath, &QPushButton::clicked, this, [this] { ChooseStorage(); });
  // A running pool takes the new count at once. Without a pool, the value is passed on when
  // Generate creates one.
  connect(SpinThreads, &QSpinBox::valueChanged, this, [this](int Value) {
    if (FPool) FPool->SetThreads(Value);
  });
  connect(Timer1, &QTimer::timeout, this, [this] { Refresh(); });
}

void TfrmProxyTool::LoadSettings() {
  QSettings Settings = UserSettings();
  cbForceAll->setChecked(Settings.value("config/forceall", false).toBool());
  bool Valid = false;
  const int Threads = Settings.value("config/threads", 4).toInt(&Valid);
  // A missing, non-numeric or out-of-range value (outside the spin box's 1..4) falls back to 4.
  SpinThreads->setValue(Valid && Threads >= 1 && Threads <= 4 ? Threads : 4);
  editStorage->setText(Settings.value("config/storage", DefaultStorageFolder).toString());
  // Only read here and never written back. Generate hands it to the pool, which turns an empty
  // value into "ffmpeg".
  FFFmpeg = Settings.value("config/ffmpeg", QString()).toString();
  // The position is restored only when both coordinates were saved; otherwise the window keeps the
  // system's placement.
  if (Settings.contains("VidarcProxy/Left") && Settings.contains("VidarcProxy/Top"))
    move(Settings.value("VidarcProxy/Left").toInt(), Settings.value("VidarcProxy/Top").toInt());
}

void TfrmProxyTool::SaveSettings() {
  QSettings Settings = UserSettings();
  Settings.setValue("config/forceall", cbForceAll->isChecked());
  Settings.setValue("config/threads", SpinThreads->value());
  Settings.setValue("config/storage", editStorage->text());
  Settings.setValue("VidarcProxy/Left", x());
  Settings.setValue("VidarcProxy/Top", y());
}

void TfrmProxyTool::Generate() {
  // Stays disabled from here on. Refresh enables it again when there is no pool or when all files
  // are done.
  btnGenerate->setEnabled(false);
  if (!FPool) {
    // Sized to the spin box maximum so that later SetThreads calls can raise the count; the
    // current value then limits how many transcodes run.
    FPool = std::make_unique<TProxyPool>(SpinThreads->maximum());
    FPool->SetThreads(SpinThreads->value());
    FPool->SetPathToFFMPEG(FFFmpeg.toStdString());
    // Runs on worker threads: only a posted event reaches the window.
    FPool->SetOnUpdate(
        [this](TProxyPool&) { QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_POOL_UPDATE))); });
  }
  // GenerateFileList walks the whole Clips tree on this thread, so the window is blocked until the
  // walk ends.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FPool->SetForceAll(cbForceAll->isChecked());
  const bool Found = FPool->GenerateFileList(editStorage->text().toStdString());
  QApplication::restoreOverrideCursor();
  if (!Found) {
    const QString Message = QString::fromStdString(FPool->LastError());
    // The message is copied before the reset because the pool that holds it is destroyed.
    FPool.reset();
    Refresh();
    QMessageBox::critical(this, windowTitle(), Message);
    return;
  }
  if (FPool->TotalCount() == 0) {
    // Nothing is missing: no pool is kept, so the window does not wait for a Stop.
    FPool.reset();
    Refresh();
    lblCompleted->setText("Nothing to do");
    return;
  }
  Refresh();
  // Refresh runs before Generate so that the counter shows "0 / N" and Stop is enabled before the
  // first worker posts an update.
  FPool->Generate();
}

void TfrmProxyTool::Stop() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The pool's destructor aborts the running transcodes and ends its workers before returning,
  // hence the wait cursor.
  FPool.reset();
  QApplication::restoreOverrideCursor();
  Refresh();
}

void TfrmProxyTool::ChooseStorage() {
  const QString Folder =
      QFileDialog::getExistingDirectory(this, "Select the Root of the Storage Folder", editStorage->text());
  if (Folder.isEmpty()) return;
  editStorage->setText(WithTrailingSlash(Folder));
  // This is only a warning: the chosen path is kept even without a Clips folder, and Generate then
  // reports the error.
  if (!QFileInfo(editStorage->text() + "Clips").isDir())
    QMessageBox::warning(this, windowTitle(),
                         editStorage->text() + " does not appear to be a valid Vidarc storage folder.");
}

bool TfrmProxyTool::event(QEvent* Event) {
  if (Event->type() == WM_POOL_UPDATE) {
    // A burst of updates gives one refresh 80 ms after its first one. The timer is not restarted by later
    // updates: a steady stream of progress lines (several transcodes) would otherwise hold it off for good.
    if (!Timer1->isActive()) Timer1->start();
    return true;
  }
  return QWidget::event(Event);
}

void TfrmProxyTool::closeEvent(QCloseEvent* Event) {
  // The options and position are saved first. Ending the pool then kills any running transcodes,
  // so closing the window stops the generation.
  SaveSettings();
  FPool.reset();
  QWidget::closeEvent(Event);
}

void TfrmProxyTool::Refresh() {
  int Percent = 0;
  if (FPool && FPool->TotalCount() != 0) {
    const int Done = FPool->ItemsTranscoded(), Total = FPool->TotalCount();
    lblCompleted->setText(QString("%1 / %2").arg(Done).arg(Total));
    // Done * 100 is computed in 64 bits. For example, 3 of 8 gives 37 (truncated), and the bar
    // reaches 100 only when every file is counted.
    Percent = static_cast<int>(static_cast<int64_t>(Done) * 100 / Total);
  } else {
    lblCompleted->setText("Not running");
  }
  ProgressBar->setValue(Percent);
  // Both button states are decided before the reset below. On completion, Generate becomes
  // available and Stop is disabled.
  btnGenerate->setEnabled(!FPool || Percent >= 100);
  btnStop->setEnabled(FPool && Percent < 100);
  // A finished pool is dropped here on the GUI thread, so the next Generate walks the folder
  // afresh. The tree is then cleared and no rows are added.
  if (FPool && Percent >= 100) FPool.reset();

  StatusTree->clear();
  if (!FPool) return;
  // StatusList returns copies taken under the pool's status lock, so the rows can be built while
  // workers keep updating their own records.
  const std::vector<TThreadStatus> Rows = FPool->StatusList();
  for (size_t Row = 0; Row < Rows.size(); ++Row) {
    const TThreadStatus& Status = Rows[Row];
    QString Progress = "Length unknown";
    // Example: frame 750 of 3000 shows "25.0%". A source with a frame count of 0 shows "Length
    // unknown".
    if (Status.FSourceFrames != 0)
      Progress = QString::number(Status.FFrameNumber * 100.0 / Status.FSourceFrames, 'f', 1) + "%";
    auto* Item = new QTreeWidgetItem(
        QStringList{QString::number(Row + 1), QString::fromStdString(Status.FFilename),
                    QString::fromStdString(Status.FSourceFileSize), QString::number(Status.FFPS),
                    ElapsedText(Status.FTimeStarted), QString::number(Status.FFrameNumber), Progress});
    Item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    StatusTree->addTopLevelItem(Item);
  }
}
