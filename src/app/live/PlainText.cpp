#include "app/live/PlainText.h"

#include <QLabel>
#include <QTextDocument>

namespace tolly {

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString plainToolTip(const QString& text) {
  // Always rich text, so an "&amp;" in a name is not taken for an entity
  // either; the host's tooltip shows the escaped characters as typed.
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString plainWindowTitle(const QString& text) {
  QString title = text;
  // "[*][*]" is how a title spells a literal "[*]".
  title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
  return title;
}

}  // namespace tolly
