/*
 * Builds the "Add Camera" form and hands its four fields to AppModel::addCamera, whose answer
 * comes back later on the Qt thread. While an answer is out, the Add button stays disabled, so a
 * second press or Return does nothing. The callback holds only a QPointer, so an answer that
 * arrives after the dialog is deleted changes nothing.
 */
#include "app/tray/AddCameraDialog.h"

#include "app/live/PlainText.h"
#include "app/tray/AppModel.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolly {

AddCameraDialog::AddCameraDialog(AppModel& model, QWidget* parent)
    : QDialog(parent),
      model_(model),
      name_(new QLineEdit),
      url_(new QLineEdit(QStringLiteral("rtsp://"))),
      username_(new QLineEdit),
      password_(new QLineEdit),
      error_(plainLabel()),
      add_(new QPushButton(QStringLiteral("Add"))) {
  setWindowTitle(QStringLiteral("Add Camera"));
  setObjectName(QStringLiteral("add-camera"));
  password_->setEchoMode(QLineEdit::Password);
  // A plain label, so whatever message the API returns is shown as the characters it holds.
  error_->setObjectName(QStringLiteral("error"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: #e07000;"));
  error_->hide();

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Name"), name_);
  form->addRow(QStringLiteral("Stream URL"), url_);
  form->addRow(QStringLiteral("Username"), username_);
  form->addRow(QStringLiteral("Password"), password_);

  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  add_->setDefault(true);  // Return adds.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(add_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addLayout(form);
  layout->addWidget(error_);
  layout->addLayout(buttons);
  setFixedWidth(380);

  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(add_, &QPushButton::clicked, this, &AddCameraDialog::submit);
}

// Fields keep their text from last time; only the error and the button are reset.
void AddCameraDialog::open() {
  error_->hide();
  add_->setEnabled(true);
  show();
  raise();
  activateWindow();
}

void AddCameraDialog::submit() {
  // The disabled button also stops a Return press from sending a second request.
  if (!add_->isEnabled()) return;  // The last answer is still out.
  add_->setEnabled(false);
  // The answer may arrive after the dialog is gone; the QPointer then reads null and the callback
  // returns at once.
  QPointer<AddCameraDialog> self(this);
  model_.addCamera(name_->text().toStdString(), url_->text().toStdString(), username_->text().toStdString(),
                   password_->text().toStdString(), [self](std::optional<std::string> error) {
                     if (!self) return;
                     // Enabled again before either branch, so a refusal leaves the form usable for
                     // another try.
                     self->add_->setEnabled(true);
                     if (error) return self->showError(QString::fromStdString(*error));
                     // Only the password is cleared on success; the other fields are kept for the
                     // next camera.
                     self->password_->clear();
                     self->accept();
                   });
}

void AddCameraDialog::showError(const QString& text) {
  error_->setText(text);
  error_->show();
}

}  // namespace tolly
