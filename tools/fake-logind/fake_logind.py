#!/usr/bin/python3
"""A stand-in login manager for tests: owns org.freedesktop.login1 on the bus
given by --address, answers Inhibit with the read end
of a pipe, and prints one line per event, flushed:

  READY
  TAKE <what>|<who>|<why>|<mode>
  RELEASE <what>      (when the caller closes its descriptor)
"""
import argparse
import os

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def say(line):
    print(line, flush=True)


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss",
                         out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        say("TAKE %s|%s|%s|%s" % (what, who, why, mode))

        def closed(fd, condition):
            say("RELEASE %s" % what)
            os.close(fd)
            return False

        # The caller holds the write end; we learn of the release by HUP.
        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
        handed = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Manager(bus, "/org/freedesktop/login1")
    say("READY")
    # Runs until the test ends it by its pid.
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
