/*
 * Connects the tray's Qt side to the server: each server operation runs as a coroutine on
 * executor_, and its result or exception is posted back to the Qt thread through the application
 * object. boot starts the server once; after that, a timer calls refresh, which reads a HubReading
 * and copies it into the model's fields, and apply emits changed. Actions such as pairing,
 * removing, adding or renaming call the server and then refresh. Preferences live in the QSettings
 * object; start-at-login goes through the autostart entry.
 */
#include "app/tray/AppModel.h"

#include "server/TollyMacServer.h"
#include "server/api/CameraRequestDTO.h"
#include "server/relay/RelayService.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <asio/co_spawn.hpp>

#include <variant>

namespace tolly {
namespace {

using Done = std::monostate;

// The preference as stored: a bool, or its text in an INI file; anything
// else is absent.
std::optional<bool> storedBool(const QVariant& value) {
  // Only an exact "true" or "false" string counts: "1" or "True" from an INI file comes back as
  // absent.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    if (value.toString() == "true") return true;
    if (value.toString() == "false") return false;
  }
  return std::nullopt;
}

}  // namespace

template <typename T>
void AppModel::call(std::function<asio::awaitable<T>()> operation, std::function<void(T)> then,
                    std::function<void(std::string)> failed) {
  // Only a weak reference travels with the operation, so a result that lands after the model's
  // alive_ is released is dropped rather than run against a destroyed model.
  std::weak_ptr<int> alive = alive_;
  asio::co_spawn(
      executor_, std::move(operation), [alive, then, failed](std::exception_ptr error, T value) {
        // Back to the Qt thread; the application object outlives every model.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, then, failed, error, value]() {
              // Dropped here because then and failed usually capture this.
              if (!alive.lock()) return;
              if (!error) {
                then(value);
                return;
              }
              // Without a failed handler, an error is dropped silently; refresh passes none.
              if (!failed) return;
              // Rethrown only to read its message; an exception that is not a std::exception
              // reaches failed as "unknown error".
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                failed(e.what());
              } catch (...) {
                failed("unknown error");
              }
            },
            Qt::QueuedConnection);
      });
}

AppModel::AppModel(Setup setup, QObject* parent)
    : QObject(parent),
      server_(setup.server),
      executor_(std::move(setup.executor)),
      configuredPort_(setup.configuredPort),
      settings_(*setup.settings),
      autostart_(std::move(setup.autostart)),
      refreshMilliseconds_(setup.refreshMilliseconds) {
  // An absent or unreadable preference means on.
  alertForTalking_ = storedBool(settings_.value(kAlertForTalkingKey)).value_or(true);
  if (!server_) {
    // The failed glance is kept for good, since apply never replaces a failed one and boot returns
    // at once without a server.
    glance_ = Glance::failed("Could not open the data folder: " + setup.constructionError);
  } else {
    server_->detectorSettings().setVoiceOpensEpisode(alertForTalking_);
    enableStartAtLoginOnFirstLaunch();
  }
  // Run even without a server, so the menu still shows the start-at-login state or its note.
  refreshStartAtLogin();
  connect(&timer_, &QTimer::timeout, this, &AppModel::refresh);
}

AppModel::~AppModel() = default;

double AppModel::now() const { return server_ ? server_->clock().now() : 0; }

void AppModel::boot() {
  // Runs at most once; a later call, even after a failed start, does nothing.
  if (!server_ || booted_) return;
  booted_ = true;
  TollyMacServer* server = server_;
  call<std::uint16_t>(
      [server]() -> asio::awaitable<std::uint16_t> {
        auto start = server->start();
        co_return co_await std::move(start);
      },
      [this](std::uint16_t port) {
        port_ = port;
        pushStatus_ = server_->pushStatus();
        pushConfigured_ = server_->push().isConfigured();
        Q_EMIT changed();
        refresh();
        // The periodic refresh starts only after a successful start; zero milliseconds leaves it
        // to explicit calls.
        if (refreshMilliseconds_ > 0) timer_.start(refreshMilliseconds_);
      },
      [this, server](std::string why) {
        // Sets the glance before stopping, so the reason is shown while the partial start is
        // undone.
        failedStart_ = true;
        glance_ = Glance::failed("Could not listen on port " + std::to_string(configuredPort_) + ": " + why);
        Q_EMIT changed();
        // A failed start stops what it started; the failure stays shown.
        call<Done>(
            [server]() -> asio::awaitable<Done> {
              auto stop = server->stop();
              co_await std::move(stop);
              co_return Done{};
            },
            [](Done) {});
      });
}

void AppModel::refresh() {
  if (!server_) return;
  TollyMacServer* server = server_;
  // The reading is taken on the executor; only apply runs on the Qt thread.
  call<HubReading>([server] { return HubReading::read(*server); },
                   [this](HubReading reading) { apply(reading); });
}

void AppModel::apply(const HubReading& reading) {
  snapshots_ = reading.snapshots;
  devices_ = reading.devices;
  pairingCode_ = reading.pairingCode;
  relayLine_ = RelayLine::of(reading.relay, reading.cameras);
  alertChannels_ = reading.alertChannels;
  // Refreshed, not only read at boot: a delivery problem shows until a
  // delivery works.
  pushStatus_ = reading.pushStatus;
  deliveryTrouble_ = reading.deliveryTrouble;
  lastNight_ = reading.lastNight;
  // A failed start is final; a refresh asked for by an action must not hide it.
  if (glance_.kind != Glance::Kind::failed) glance_ = Glance::of(reading);
  Q_EMIT changed();
}

void AppModel::openNights() const {
  // Nothing opens until boot has reported a port.
  if (port_ == 0 || !server_) return;
  // Where the API listens: one address when bound to one, else loopback.
  std::string host = server_->config().bindAddress.value_or("127.0.0.1");
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  QDesktopServices::openUrl(
      QUrl(QStringLiteral("http://%1:%2/#nights").arg(QString::fromStdString(host)).arg(port_)));
}

void AppModel::startPairing() {
  if (server()) {
    try {
      // A refusal from the pairing manager becomes a message, and an exception shows its own text.
      auto started = server_->pairing().start(PairingManager::Caller::menu);
      if (std::holds_alternative<PairingManager::Refusal>(started)) {
        setMessage("Too many pairing attempts. Wait a minute.");
      }
    } catch (const std::exception& e) {
      setMessage(std::string(e.what()));
    }
  }
  // Refreshed either way, so the pairing code or its absence shows at once.
  refresh();
}

void AppModel::cancelPairing() {
  if (server()) server_->pairing().cancel();
  refresh();
}

void AppModel::removeDevice(const UUID& id) {
  // Without a server, the refresh alone keeps the menu current.
  if (!server()) return refresh();
  TollyMacServer* server = server_;
  call<bool>([server, id] { return server->removeDevice(id); },
             [this](bool saved) {
               // The refresh still runs, so the menu reflects whatever the server kept.
               if (!saved) setMessage("Could not save");
               refresh();
             },
             [this](std::string why) { setMessage(why); });
}

void AppModel::removeCamera(const UUID& id) {
  if (!server()) return refresh();
  TollyMacServer* server = server_;
  call<std::optional<std::string>>([server, id] { return server->deleteCamera(id); },
                                   [this](std::optional<std::string> error) {
                                     if (error) setMessage(*error);
                                     refresh();
                                   },
                                   [this](std::string why) { setMessage(why); });
}

void AppModel::addCamera(const std::string& name, const std::string& url, const std::string& username,
                         const std::string& password, Answer done) {
  // Answered at once, before returning, rather than later like the other paths.
  if (!server()) return done(std::string("Server is not running"));
  CameraCreateDTO camera;
  camera.name = name;
  camera.url = url;
  // Empty fields are left unset rather than sent as empty strings.
  if (!username.empty()) camera.username = username;
  if (!password.empty()) camera.password = password;
  TollyMacServer* server = server_;
  call<std::optional<std::string>>([server, camera] { return server->addCamera(camera); },
                                   [this, done](std::optional<std::string> error) {
                                     // The dialog hears first, and then the camera list is read
                                     // again.
                                     done(error);
                                     refresh();
                                   },
                                   [done](std::string why) { done(why); });
}

void AppModel::renameCamera(const UUID& id, const std::string& name, Answer done) {
  if (!server()) return done(std::string("Server is not running"));
  TollyMacServer* server = server_;
  call<std::optional<std::string>>([server, id, name] { return server->renameCamera(id, name); },
                                   [this, done](std::optional<std::string> error) {
                                     // A refusal is shown both in the menu and to the caller; a
                                     // thrown error reaches only the caller, with no refresh.
                                     if (error) setMessage(*error);
                                     done(error);
                                     refresh();
                                   },
                                   [done](std::string why) { done(why); });
}

void AppModel::watchEndpoint(const UUID& id, std::function<void(Where)> done) {
  if (!server()) return done(std::string("Server is not running"));
  TollyMacServer* server = server_;
  // The caller's callback serves as then directly: a server answer and a thrown error both reach
  // it as a Where.
  call<Where>([server, id] { return server->watchEndpoint(id); }, done,
              [done](std::string why) { done(why); });
}

void AppModel::setAlertForTalking(bool on) {
  alertForTalking_ = on;
  settings_.setValue(kAlertForTalkingKey, on);
  // Written at once, so the choice survives a quit that is cut short.
  settings_.sync();
  if (server_) server_->detectorSettings().setVoiceOpensEpisode(on);
  Q_EMIT changed();
}

void AppModel::setStartAtLogin(bool on) {
  if (autostart_.canUse()) {
    // The error is kept as the message; the state shown is read again below, whatever set did.
    if (auto error = autostart_.set(on)) lastMessage_ = "Start at login: " + *error;
  }
  refreshStartAtLogin();
  Q_EMIT changed();
}

void AppModel::quit(std::function<void()> done) {
  timer_.stop();
  // Without a server there is nothing to stop, so done runs at once.
  if (!server_) return done();
  // The relay must not outlive us even if the orderly stop below is cut short.
  server_->relay().killChildNow();
  TollyMacServer* server = server_;
  call<Done>(
      [server]() -> asio::awaitable<Done> {
        auto stop = server->stop();
        co_await std::move(stop);
        co_return Done{};
      },
      [done](Done) { done(); }, [done](std::string) { done(); });
}

void AppModel::enableStartAtLoginOnFirstLaunch() {
  if (!autostart_.canUse()) return;
  // The attempt is made only once per settings store; a user who later turns it off is not
  // overruled.
  if (storedBool(settings_.value(kFirstLaunchKey)).value_or(false)) return;
  // Set before trying: the attempt is made once.
  settings_.setValue(kFirstLaunchKey, true);
  settings_.sync();
  if (autostart_.isEnabled()) return;
  if (auto error = autostart_.set(true)) lastMessage_ = "Start at login: " + *error;
}

void AppModel::refreshStartAtLogin() {
  if (autostart_.canUse()) {
    startAtLogin_ = autostart_.isEnabled();
    startAtLoginNote_.reset();
  } else {
    startAtLogin_ = false;
    // Shown in place of the checkbox state when the entry cannot be used.
    startAtLoginNote_ = AutostartEntry::kCannotUse;
  }
}

void AppModel::setMessage(std::optional<std::string> message) {
  lastMessage_ = std::move(message);
  Q_EMIT changed();
}

}  // namespace tolly
