#!/usr/bin/python3
"""A stand-in desktop session for tests of sleep inhibition: owns the desktop
portal (org.freedesktop.portal.Desktop, Inhibit and Request.Close) or, with
--session-manager, the GNOME session manager (Inhibit and Uninhibit), on the
bus given by --address, and prints one line per event, flushed:

  READY
  INHIBIT <flags> <reason>
  RELEASED

Runs until the test ends it by its pid.
"""
import argparse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def say(line):
    print(line, flush=True)


class Request(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        say("RELEASED")
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.count = 0

    @dbus.service.method("org.freedesktop.portal.Inhibit", in_signature="sua{sv}", out_signature="o")
    def Inhibit(self, window, flags, options):
        self.count += 1
        path = "/org/freedesktop/portal/desktop/request/test/%d" % self.count
        Request(self.bus, path)
        say("INHIBIT %d %s" % (flags, options.get("reason", "")))
        return dbus.ObjectPath(path)


class SessionManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/gnome/SessionManager")
        self.cookies = set()

    @dbus.service.method("org.gnome.SessionManager", in_signature="susu", out_signature="u")
    def Inhibit(self, app, xid, reason, flags):
        cookie = len(self.cookies) + 1
        self.cookies.add(cookie)
        say("INHIBIT %d %s" % (flags, reason))
        return dbus.UInt32(cookie)

    @dbus.service.method("org.gnome.SessionManager", in_signature="u", out_signature="")
    def Uninhibit(self, cookie):
        if int(cookie) in self.cookies:
            self.cookies.discard(int(cookie))
            say("RELEASED")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--session-manager", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    if args.session_manager:
        name = dbus.service.BusName("org.gnome.SessionManager", bus)
        SessionManager(bus)
    else:
        name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
        Portal(bus)
    say("READY")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
