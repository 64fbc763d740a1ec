#pragma once
// Shared by the avatar and the usage bars: the first printable, non-space character of a text,
// upper-cased by the simple Unicode mapping; empty when there is none.
#include <QString>

namespace tessolink::gui::widgets::detail {

inline QString FirstLetter(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    if (QChar::isPrint(c) && !QChar::isSpace(c)) {
      const char32_t upper = QChar::toUpper(c);
      return QString::fromUcs4(&upper, 1);
    }
  }
  return {};
}

inline bool IsActivationKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

}  // namespace tessolink::gui::widgets::detail
