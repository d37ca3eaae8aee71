#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tolly {

class AddCameraDialog;
class AppModel;
class AudioOutput;
class LiveWindows;

// The panel the tray icon opens (or the window shown when the desktop has no
// tray): the glance, the cameras, pairing, paired phones, the status lines,
// the two switches and Quit, top to bottom. Bound to the model: it reads its
// properties on every change and calls only its actions. Each camera row
// opens the camera's live window ("Watch"). Qt thread only.
class TrayPanel : public QWidget {
  Q_OBJECT
public:
  // `sound` gives the live windows their sound output; empty: silent windows.
  explicit TrayPanel(AppModel& model, std::function<AudioOutput*()> sound = {}, QWidget* parent = nullptr);
  ~TrayPanel() override;

  // Shown above everything when the panel stands in for a missing tray.
  void setNotice(const QString& text);
  AddCameraDialog& addCameraDialog() const { return *addCamera_; }
  LiveWindows& liveWindows() const { return *live_; }

  // The text of every visible label and button, top to bottom, as the user
  // reads it: what the tests compare.
  QStringList readOut() const;

Q_SIGNALS:
  void quitRequested();

private:
  void update();
  void fitHeight();
  void rebuildCameras();
  void rebuildPairing();
  void rebuildDevices();
  void askRename(const QString& id, const QString& name);

  AppModel& model_;
  const std::unique_ptr<LiveWindows> live_;
  AddCameraDialog* addCamera_;
  QLabel* notice_;
  QLabel* icon_;
  QLabel* glance_;
  QPushButton* lastNight_;  // Opens the web app's nights.
  QVBoxLayout* cameras_;
  QVBoxLayout* pairing_;
  QVBoxLayout* devices_;
  QLabel* push_;
  QLabel* channels_;  // ntfy and MQTT, one line each.
  QLabel* port_;
  QLabel* relay_;
  QCheckBox* talking_;
  QCheckBox* startAtLogin_;
  QLabel* note_;
  QLabel* message_;
  // What the rebuilt sections last showed: rebuilt only when it changes, so
  // a button under the pointer survives the 1 s refresh.
  std::string camerasShown_, pairingShown_, devicesShown_;
};

}  // namespace tolly
