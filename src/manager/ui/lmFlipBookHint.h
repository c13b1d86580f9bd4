// The hint window over the clip list's picture columns.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPixmap>

// The thumbnail hint: the picture at its own size beside the mouse, then the flip book's frames.
// Thread safety: a widget; the window's thread only.
class TFlipBookHint : public QLabel {
 public:
  explicit TFlipBookHint(QWidget* Parent) : QLabel(Parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    setStyleSheet("background: black; border: 1px solid #404040;");
    setAlignment(Qt::AlignCenter);
  }
  void ShowImage(const QImage& Image) {
    setPixmap(QPixmap::fromImage(Image));
    resize(Image.size() + QSize(2, 2));
  }
};
