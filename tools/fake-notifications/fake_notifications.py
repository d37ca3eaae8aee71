#!/usr/bin/python3
"""A stand-in desktop notification service for tests: owns
org.freedesktop.Notifications on the bus given by --address and prints one
line per event, flushed:

  READY
  NOTIFY {"app": ..., "summary": ..., "body": ..., "urgency": N, "at": T,
          "id": N, "replaces": N}

T is the monotonic clock (CLOCK_MONOTONIC seconds) when the call arrived, so
a benchmark can set it beside another process's monotonic time stamps.
With --refuse every Notify answers a D-Bus error instead.
"""
import argparse
import json
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def say(line):
    print(line, flush=True)


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class Notifications(dbus.service.Object):
    def __init__(self, bus, path, refuse, markup):
        super().__init__(bus, path)
        self.refuse = refuse
        self.markup = markup
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        at = time.clock_gettime(time.CLOCK_MONOTONIC)
        if self.refuse:
            raise Refused("refused by the test")
        urgency = int(hints["urgency"]) if "urgency" in hints else None
        sound = str(hints["sound-name"]) if "sound-name" in hints else None
        # Replacing keeps the notification's id, as real services do.
        shown = int(replaces) if replaces else self.next_id
        if not replaces:
            self.next_id += 1
        say("NOTIFY " + json.dumps({"app": str(app), "summary": str(summary),
                                     "body": str(body), "urgency": urgency, "sound": sound, "at": at,
                                     "id": shown, "replaces": int(replaces)}))
        return shown

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "tolly tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--markup", action="store_true", help="read bodies as markup")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    name = dbus.service.BusName(IFACE, bus)
    Notifications(bus, "/org/freedesktop/Notifications", args.refuse, args.markup)
    say("READY")
    # Runs until the test ends it by its pid.
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
