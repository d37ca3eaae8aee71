#!/usr/bin/python3
"""A stand-in Secret Service for tests: it owns org.freedesktop.secrets on
the session bus and holds every search for items unanswered until it gets
SIGUSR1, like a keyring waiting on an unlock prompt nobody sees. On SIGUSR1
it answers the held searches with one item whose secret is --secret.

Prints "ready" once it owns the name and "held SearchItems" for every
search it holds. With --hold-probe it also leaves property reads unanswered
for good, so that nobody can tell it is there.
"""
import argparse
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ITEM = COLLECTION + "/1"
SESSION = ROOT + "/session/1"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class Service(dbus.service.Object):
    def __init__(self, bus, secret, hold_probe):
        super().__init__(bus, ROOT)
        self.secret = secret
        self.hold_probe = hold_probe
        self.held = []

    def _properties(self):
        return {"Collections": dbus.Array([COLLECTION], signature="o")}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "fail"))
    def Get(self, interface, name, reply, fail):
        if self.hold_probe:
            return  # Never answered.
        reply(self._properties().get(name, dbus.String("")))

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("reply", "fail"))
    def GetAll(self, interface, reply, fail):
        if self.hold_probe:
            return
        reply(dbus.Dictionary(self._properties(), signature="sv"))

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        if algorithm != "plain":
            raise NotSupported("only plain sessions")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("reply", "fail"))
    def SearchItems(self, attributes, reply, fail):
        self.held.append(lambda: reply(dbus.Array([ITEM], signature="o"),
                                       dbus.Array([], signature="o")))
        print("held SearchItems", flush=True)

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        value = dbus.Struct((dbus.ObjectPath(SESSION), dbus.ByteArray(b""),
                             dbus.ByteArray(self.secret.encode()), "text/plain"),
                            signature="oayays")
        return dbus.Dictionary({dbus.ObjectPath(i): value for i in items if i == ITEM},
                               signature="o(oayays)")

    def release(self):
        held, self.held = self.held, []
        for answer in held:
            answer()
        print("released", flush=True)
        return GLib.SOURCE_CONTINUE


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secret", default="from-the-late-keyring")
    parser.add_argument("--hold-probe", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, args.secret, args.hold_probe)
    owned = bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if owned != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("could not own org.freedesktop.secrets", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, service.release)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lambda: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
