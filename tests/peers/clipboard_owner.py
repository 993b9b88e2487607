#!/usr/bin/python3
"""Another application's copy on the X clipboard, as a file manager makes it: it owns the
CLIPBOARD selection of $DISPLAY and offers the files as text/uri-list (file:// URIs) and, as
text, the given text.

Usage: clipboard_owner.py TEXT [FILE ...]
Prints "READY" once it owns the selection and serves requests until its standard input closes.
"""
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST = 1
TEXT = 2


def main():
    text = sys.argv[1]
    uris = ["file://" + urllib.parse.quote(path) for path in sys.argv[2:]]
    # An invisible widget owns the selection and answers its requests ("selection-get").
    owner = Gtk.Invisible()
    for name, info in (("text/uri-list", URI_LIST), ("UTF8_STRING", TEXT),
                       ("text/plain;charset=utf-8", TEXT), ("TEXT", TEXT), ("STRING", TEXT)):
        Gtk.selection_add_target(owner, Gdk.SELECTION_CLIPBOARD, Gdk.Atom.intern(name, False), info)

    def get(_widget, selection, info, _time):
        if info == URI_LIST:
            selection.set_uris(uris)
        else:
            selection.set_text(text, -1)

    owner.connect("selection-get", get)
    if not Gtk.selection_owner_set(owner, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME):
        print("cannot own the clipboard", flush=True)
        sys.exit(1)
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: Gtk.main_quit())
    print("READY", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()
