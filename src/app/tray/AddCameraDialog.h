#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tolly {

class AppModel;

// The "Add Camera" window: name, stream URL (starting as "rtsp://"), user
// name and password. "Add" hands them to the model, which checks them as
// the phone API does; a refusal shows the API's message and keeps every
// field, a success clears the password and closes. The other fields stay
// for the next time. Qt thread only.
class AddCameraDialog : public QDialog {
  Q_OBJECT
public:
  explicit AddCameraDialog(AppModel& model, QWidget* parent = nullptr);

  // Opens it with the fields as they were left, the error cleared.
  void open() override;
  void submit();  // As the "Add" button.

  QLineEdit* nameField() const { return name_; }
  QLineEdit* urlField() const { return url_; }
  QLineEdit* usernameField() const { return username_; }
  QLineEdit* passwordField() const { return password_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* addButton() const { return add_; }

private:
  void showError(const QString& text);

  AppModel& model_;
  QLineEdit* name_;
  QLineEdit* url_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLabel* error_;
  QPushButton* add_;
};

}  // namespace tolly
